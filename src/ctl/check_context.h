#pragma once

#include <span>
#include <string>
#include <vector>

#include "ctl/manifest_format.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// The commands of this copy of tarnwick_nmh_ctl that a fix asks the user to run, each a line
// to paste into a command prompt as it stands (paste_command.h).
class FixCommands {
 public:
  explicit FixCommands(std::string folder) : folder_(std::move(folder)) {}

  // "C:\...\tarnwick_nmh_ctl.exe" ARGUMENTS...
  [[nodiscard]] std::string line(const std::vector<std::string>& arguments) const;
  // repair, with --machine for a registration under HKLM.
  [[nodiscard]] std::string repair(RegRoot root) const;
  [[nodiscard]] std::string check() const;
  // Another program, such as setx.
  [[nodiscard]] static std::string other(std::string_view program,
                                         const std::vector<std::string>& arguments);

  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The same commands of the copy in another folder.
  [[nodiscard]] FixCommands in_folder(std::string_view folder) const {
    return FixCommands(std::string(folder));
  }

 private:
  std::string folder_;
};

// What every part of the check needs besides the system: the copy of the program that runs
// it, whose commands the fixes name.
struct CheckContext {
  const System& system;
  FixCommands commands;
  // tarnwick_nmh.exe is beside this tarnwick_nmh_ctl.exe, so that repair can register it.
  bool has_host = true;

  // Makes every registration right for this copy: repair, in the registration's scope.
  [[nodiscard]] Fix repair_fix(RegRoot root) const;
  // Registers the format for exactly these IDs, in the given scope.
  [[nodiscard]] Fix install_fix(const ManifestFormat& format, std::span<const std::string> ids,
                                RegRoot root) const;
};

// The IDs that the callers name and that install takes, each once, in their order.
[[nodiscard]] std::vector<std::string> ids_of_callers(const ManifestFormat& format,
                                                      std::span<const std::string> callers);

}  // namespace tarnwick
