#pragma once

#include <string_view>

namespace tarnwick {

// How the Chromium family names an extension: the origin it passes a host first, and each
// entry of a manifest's allowed_origins, is this scheme, the extension ID and "/".
inline constexpr std::string_view CHROME_EXTENSION_SCHEME = "chrome-extension://";

}  // namespace tarnwick
