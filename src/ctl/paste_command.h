#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::string_view CTL_EXE_NAME = "tarnwick_nmh_ctl.exe";

// A command line to paste into a command prompt as it stands: `program_path` in double quotes,
// then each argument, quoted where cmd.exe or the program's splitting of its command line would
// otherwise change it. Where text between two '%' could be taken for a variable's name (as in
// "C:\%USERNAME%\"), each '%' stands outside the quotes, behind a '^', so that cmd.exe expands
// none. No argument may hold a double quote: no file name and no extension ID can.
[[nodiscard]] std::string paste_command(std::string_view program_path,
                                        const std::vector<std::string>& arguments);

// paste_command for tarnwick_nmh_ctl.exe, which lives in the host's folder.
[[nodiscard]] std::string ctl_command(std::string_view host_folder,
                                      const std::vector<std::string>& arguments);

}  // namespace tarnwick
