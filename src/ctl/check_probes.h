#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// A browser that starts the host in a probe's way, and why it takes that way.
struct StartReason {
  std::string_view browser;
  std::string why;  // "" when the browser knows one way only
};

// The host started as the given browsers start it: it must answer one message, and then, once
// its input has ended, end by itself with status 0 and nothing on standard error.
[[nodiscard]] Step probe_host_start(const System& system, const HostStart& start,
                                    const std::vector<StartReason>& browsers);

// Who serves the application's pipe: opened and checked as the host does, without a byte
// written.
[[nodiscard]] Step probe_application(const System& system);

}  // namespace tarnwick
