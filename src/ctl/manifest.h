#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/browsers.h"
#include "wire/messages.h"

namespace tarnwick {

inline constexpr std::string_view HOST_EXE_NAME = "tarnwick_nmh.exe";
inline constexpr std::string_view HOST_DESCRIPTION = "Tarnwick browser native-messaging host";

// "chrome-extension://ID/"
[[nodiscard]] std::string chrome_origin(std::string_view extension_id);

// The manifest install writes: the host's absolute path and, in the format's allowed list, the
// entry for each ID. The text must be valid UTF-8, since JSON cannot carry anything else.
[[nodiscard]] IoResult<std::string> manifest_text(const ManifestFormat& format,
                                                  std::string_view host_path,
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
