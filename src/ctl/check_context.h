#pragma once

#include <span>
#include <string>
#include <vector>

#include "ctl/fix_command.h"
#include "ctl/manifest_format.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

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
