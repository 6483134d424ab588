#pragma once

#include <string>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/check_context.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// A value the browser's search takes.
struct RegistryHit {
  RegLocation location;
  RegValue value;
};

// A value the browser passes over, and why.
struct PassedOver {
  RegistryHit value;
  std::string why;  // "is REG_DWORD, which Chrome does not read"
};

struct RegistrySearch {
  std::vector<RegistryHit> hits;        // every value the browser would take, in its order
  std::vector<PassedOver> passed_over;  // values it passes over, in its order
  std::vector<Step> unreadable;         // keys it cannot read here
  bool known = true;                    // every key of the search could be read
};

// The browser's search of its keys, in its order; `user_level_hosts` false skips HKCU.
[[nodiscard]] RegistrySearch search_registry(const CheckContext& context, const Browser& browser,
                                             bool user_level_hosts);

}  // namespace tarnwick
