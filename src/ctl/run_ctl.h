#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ctl/registration.h"
#include "ctl/system.h"

namespace tarnwick {

// The whole program on its seams: `arguments` after the program name, `host_folder` the
// folder of tarnwick_nmh.exe (the program's own). Status 2 is a usage error.
[[nodiscard]] Outcome run_ctl(std::span<const std::string> arguments, std::string_view host_folder,
                              const System& system);

}  // namespace tarnwick
