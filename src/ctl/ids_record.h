#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/manifest_format.h"

namespace tarnwick {

// The value in a host key that names the extension IDs registered there, separated by spaces
// (no ID holds one), so that repair finds them when every manifest is gone. install keeps it in
// the keys it makes, and the MSI packages write it with their own IDs.
inline constexpr std::string_view IDS_RECORD_VALUE = "TarnwickExtensionIds";

[[nodiscard]] std::string ids_record(std::span<const std::string> ids);
// The valid IDs of the format in a record, each once.
[[nodiscard]] std::vector<std::string> ids_of_record(const ManifestFormat& format,
                                                     std::string_view record);

}  // namespace tarnwick
