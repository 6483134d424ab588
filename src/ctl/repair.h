#pragma once

#include <string_view>

#include "ctl/arguments.h"
#include "ctl/registration_writer.h"
#include "ctl/system.h"

namespace tarnwick {

// Makes every registration that exists in the scope of `options` (HKCU, or HKLM with
// --machine) right for the host in `host_folder`, with the extension IDs it has: the keys of
// every browser of each format that is registered name the manifest beside the host, and that
// manifest names the host and allows those IDs. The IDs come from the manifests the scope's
// keys name, else from those of the other scope, else from the manifest beside the host, else
// from the record install keeps in the keys it makes. A stale duplicate of one of our keys
// goes: one in HKLM's 32-bit view, or a user's key in front of a registration for every user
// that serves this copy. Nothing else is touched.
//
// Every format is read and planned before anything changes; a change that fails stops the
// run, and the outcome lists what was changed before it. Status 0 when everything is right
// afterwards, 1 when something could not be repaired (said why, with the command that would).
// A second run changes nothing. --dry-run prints the changes and makes none; --quiet prints
// only failures.
[[nodiscard]] Outcome repair(const Options& options, std::string_view host_folder,
                             const System& system);

}  // namespace tarnwick
