#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/check_registry.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// One registered value followed to the host, as the browser follows it.
struct Resolution {
  std::vector<Step> steps;         // manifest path, manifest file, JSON, fields, host
  bool good = false;               // the browser would start the host
  bool known = true;               // every file the browser reads could be looked at here
  std::string answer;              // what the extension sees when it is not good
  std::optional<HostStart> start;  // how the browser starts the host, when good
  std::string manifest;            // the manifest's path as the browser opens it, when good
};

[[nodiscard]] Resolution resolve(const System& system, const Browser& browser,
                                 const RegistryHit& hit);

}  // namespace tarnwick
