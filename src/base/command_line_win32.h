#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// This process's arguments after its program name, split from GetCommandLineW by
// command_line_arguments (base/command_line.h).
[[nodiscard]] std::vector<std::string> process_arguments();

}  // namespace tarnwick
