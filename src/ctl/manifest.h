#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/manifest_format.h"
#include "wire/messages.h"

namespace tarnwick {

inline constexpr std::string_view HOST_EXE_NAME = "tarnwick_nmh.exe";
inline constexpr std::string_view HOST_DESCRIPTION = "Tarnwick browser native-messaging host";

// The manifest install writes: the host's absolute path and, in the format's allowed list, the
// entry for each ID. The text must be valid UTF-8, since JSON cannot carry anything else.
[[nodiscard]] IoResult<std::string> manifest_text(const ManifestFormat& format,
                                                  std::string_view host_path,
                                                  std::span<const std::string> ids);

// What a valid manifest gives the browser.
struct ManifestFields {
  std::string path;                  // as written
  std::vector<std::string> callers;  // the callers the entries let in, in their order
};

// Why a manifest fails its browser's field rules, and the one fix.
struct FieldFault {
  std::string what;
  std::string fix;
  // The host is found, but no extension may use it.
  bool forbidden = false;
};

// The required fields of `document` by the format's rules, for the host named `name`.
[[nodiscard]] std::expected<ManifestFields, FieldFault> check_manifest_fields(
    const ManifestFormat& format, const JsonValue& document, std::string_view name);

}  // namespace tarnwick
