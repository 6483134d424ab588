#pragma once

#include <string_view>

namespace tarnwick {

// The host's name in every registry key and manifest.
inline constexpr std::string_view HOST_NAME = "com.tarnwick.nmh";

// A Chrome, Edge or Chromium extension ID: 32 letters from a to p, the alphabet in which
// Chromium writes the hash of an extension's key.
[[nodiscard]] bool is_chrome_extension_id(std::string_view id);

// A Firefox add-on ID as addons.mozilla.org accepts it: name@domain of ASCII letters, digits,
// '.', '_' and '-' (the name may be empty), or a GUID in braces; at most 80 characters.
[[nodiscard]] bool is_firefox_addon_id(std::string_view id);
// The same form of any length, as Firefox takes an add-on ID in a host manifest.
[[nodiscard]] bool has_firefox_addon_id_form(std::string_view id);

}  // namespace tarnwick
