#pragma once

#include <string>
#include <vector>

#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

struct MachineFilesCheck {
  std::vector<Step> steps;
  bool known = true;  // false when some owner or access list could not be read
};

// For a registration under HKLM, which every user's browser starts: a failure when an account
// other than the administrators may change the manifest, the host or a folder above them.
// `install_option` ("--chrome") goes into the fix.
[[nodiscard]] MachineFilesCheck check_machine_files(const System& system,
                                                    std::string_view install_option,
                                                    const std::string& manifest,
                                                    const std::string& host);

}  // namespace tarnwick
