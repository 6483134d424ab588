#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// UTF-8 inside the programs, UTF-16 at the Win32 boundary. wchar_t is a UTF-16 unit on
// Windows.

// Ill-formed UTF-8 becomes U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
// nullopt for text that is not well-formed UTF-8: for text that must name exactly one thing.
[[nodiscard]] std::optional<std::wstring> to_wide_exact(std::string_view utf8);
[[nodiscard]] std::wstring to_wide(std::u16string_view utf16);
[[nodiscard]] std::u16string to_utf16(std::wstring_view wide);

// An unpaired surrogate becomes U+FFFD: for text that is only shown.
[[nodiscard]] std::string to_utf8(std::wstring_view wide);
// nullopt when the text holds an unpaired surrogate, which UTF-8 cannot carry: for text that
// must come back to the system unchanged, such as a path.
[[nodiscard]] std::optional<std::string> to_utf8_exact(std::wstring_view wide);

}  // namespace tarnwick
