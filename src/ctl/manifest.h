#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "ctl/system.h"

#include "wire/messages.h"

namespace tarnwick {

inline constexpr std::string_view HOST_EXE_NAME = "tarnwick_nmh.exe";
inline constexpr std::string_view HOST_DESCRIPTION = "Tarnwick browser native-messaging host";

// com.tarnwick.nmh.chromium.json or com.tarnwick.nmh.firefox.json, beside the host.
[[nodiscard]] std::string manifest_file_name(Family family);

// "chrome-extension://ID/"
[[nodiscard]] std::string chrome_origin(std::string_view extension_id);

// The manifest install writes: the host's absolute path and, for Chromium, each extension ID
// as an origin in allowed_origins; for Firefox each add-on ID in allowed_extensions.
[[nodiscard]] std::string manifest_text(Family family, std::string_view host_path,
                                        std::span<const std::string> ids);

// Chromium: not empty, only a-z 0-9 . _, no dot at either end, no two dots in a row.
[[nodiscard]] bool is_chromium_host_name(std::string_view name);
// Firefox: words of letters, digits and _ joined by single dots.
[[nodiscard]] bool is_firefox_host_name(std::string_view name);

// One entry of allowed_origins, as Chromium reads it: "" when it is accepted, else why not.
[[nodiscard]] std::string origin_pattern_fault(std::string_view pattern);

// What a valid manifest gives the browser.
struct ManifestFields {
  std::string path;                  // as written
  std::vector<std::string> callers;  // Chromium: the origins; Firefox: the add-on IDs
};

// Why a manifest fails its browser's field rules, and the one fix.
struct FieldFault {
  std::string what;
  std::string fix;
  // Chromium's answer differs for an empty origin list: the host is found, but no extension
  // may use it.
  bool forbidden = false;
};

// The required fields of `document` by the family's rules, for the host named `name`.
[[nodiscard]] std::expected<ManifestFields, FieldFault> check_manifest_fields(
    Family family, const JsonValue& document, std::string_view name);

}  // namespace tarnwick
