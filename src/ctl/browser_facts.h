#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// What the build makes from the browser table, so that the Windows tests and the MSI packages
// know the browsers as the program does rather than keeping copies.

// The Windows tests' view of the browsers, as JSON: for each browser its name, manifest format,
// the host keys it reads ("key" the first of them) and its policy key; for each format the host
// keys install writes. Keys as reg.exe takes them below HKCU or HKLM.
[[nodiscard]] std::string tests_view_json();

// The MSI's registration as a WiX include: each format's manifest file, and a registry value
// for each key install writes, pointing at the manifest beside the host; in each key the record
// of the format's IDs in `ids` (by format name), for repair, and a row that deletes the key
// whole when the package is removed.
[[nodiscard]] std::string msi_registration_wxi(
    const std::map<std::string_view, std::vector<std::string>>& ids);

}  // namespace tarnwick
