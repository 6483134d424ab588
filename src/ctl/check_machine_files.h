#pragma once

#include <string>
#include <vector>

#include "ctl/check_context.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

struct MachineFilesCheck {
  std::vector<Step> steps;
  bool known = true;  // false when some owner or access list could not be read
};

// For a registration under HKLM, which every user's browser starts: a failure when an account
// other than the administrators may change the manifest, the host or a folder above them.
// The fix registers the format anew for `ids` from a safe place.
[[nodiscard]] MachineFilesCheck check_machine_files(const CheckContext& context,
                                                    const ManifestFormat& format,
                                                    std::span<const std::string> ids,
                                                    const std::string& manifest,
                                                    const std::string& host);

}  // namespace tarnwick
