#pragma once

#include <span>
#include <string>

namespace tarnwick {

// Chromium-family browsers pass the origin first; Firefox passes the manifest path and then
// the add-on ID; a switch such as --parent-window is never an origin.
[[nodiscard]] std::string caller_origin(std::span<const std::string> arguments);

}  // namespace tarnwick
