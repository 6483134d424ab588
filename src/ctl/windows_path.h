#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Windows paths as UTF-8 text; both '\' and '/' separate.
[[nodiscard]] bool is_separator(char c);

// "C:\..." or "\\server\share\...": a path that does not depend on a current folder or drive.
[[nodiscard]] bool is_absolute_path(std::string_view path);

// Everything before the last separator, or "" when there is none.
[[nodiscard]] std::string_view parent_folder(std::string_view path);

// `folder` and `name` with one separator between them.
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view name);

// Every '/' replaced by '\'.
[[nodiscard]] std::string with_backslashes(std::string_view path);

// The text with A-Z as a-z: Windows compares file names, keys and IDs case-blind.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Two paths name one file or folder when they differ only in the case of ASCII letters, in
// '/' for '\\', or in a trailing separator.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// The path's length in UTF-16 units, the unit of the system's limits.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

// MAX_PATH: 260 units with the terminating NUL.
inline constexpr std::size_t MAX_PATH_UNITS = 260;

}  // namespace tarnwick
