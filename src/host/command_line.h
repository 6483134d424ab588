#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

inline constexpr std::string_view CHROME_ORIGIN_PREFIX = "chrome-extension://";

// Splits a command line by the usual Windows rules. The first element is the program name;
// an empty command line gives an empty program name and no arguments.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The arguments after the program name, as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::vector<std::string> command_line_arguments(std::u16string_view command_line);

// Chromium-family browsers pass the origin first; Firefox passes the manifest path and then
// the add-on ID; a switch such as --parent-window is never an origin.
[[nodiscard]] std::string caller_origin(std::span<const std::string> arguments);

}  // namespace tarnwick
