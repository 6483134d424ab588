#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/system.h"

namespace tarnwick {

// Whether cmd.exe's command line would put a variable's value in place of %NAME%: it does so,
// inside quotes too, for every variable that is set, and leaves the text of any other.
using VariableIsSet = std::function<bool(std::string_view name)>;

// The program's full path and its arguments as a line that, pasted into cmd.exe, runs exactly
// that program with exactly those arguments.
[[nodiscard]] std::string cmd_line(std::string_view program, std::span<const std::string> arguments,
                                   const VariableIsSet& is_set);

inline constexpr std::string_view CTL_EXE_NAME = "tarnwick_nmh_ctl.exe";

// The commands of this copy of tarnwick_nmh_ctl that a fix asks the user to run.
class FixCommands {
 public:
  FixCommands(std::string_view program_folder, VariableIsSet is_set);

  // "C:\...\tarnwick_nmh_ctl.exe" ARGUMENTS...
  [[nodiscard]] std::string line(const std::vector<std::string>& arguments) const;
  // Another program, such as setx, on PATH or by its full path.
  [[nodiscard]] std::string other(std::string_view program,
                                  const std::vector<std::string>& arguments) const {
    return cmd_line(program, arguments, is_set_);
  }
  // repair, with --machine for a registration under HKLM.
  [[nodiscard]] std::string repair(RegRoot root) const;
  [[nodiscard]] std::string check() const;

  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The same commands of the copy in another folder.
  [[nodiscard]] FixCommands in_folder(std::string_view folder) const {
    return FixCommands(folder, is_set_);
  }

 private:
  std::string folder_;
  std::string program_;
  VariableIsSet is_set_;
};

}  // namespace tarnwick
