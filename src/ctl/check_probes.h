#pragma once

#include <string_view>
#include <vector>

#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// The host started as the named browsers start it, and given end of input at once: it must
// end by itself, with status 0 and nothing on standard error.
[[nodiscard]] Step probe_host_start(const System& system, const HostStart& start,
                                    const std::vector<std::string_view>& browsers);

// Who serves the application's pipe: opened and checked as the host does, without a byte
// written.
[[nodiscard]] Step probe_application(const System& system);

}  // namespace tarnwick
