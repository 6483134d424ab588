/*
 * Moves text between UTF-8 and std::wstring by way of std::u16string: the functions of
 * base/utf16.h convert and judge the text, and the code here only copies units between the two
 * wide string types.
 */
#include "base/wide_text_win32.h"

#include "base/utf16.h"

namespace tarnwick {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring to_wide(std::string_view utf8) {
  return to_wide(utf8_to_utf16_lossy(utf8));
}

std::optional<std::wstring> to_wide_exact(std::string_view utf8) {
  const auto utf16 = utf8_to_utf16(utf8);
  if (!utf16) return std::nullopt;
  return to_wide(*utf16);
}

// Copies unit by unit without a check, so an unpaired surrogate passes through unchanged; to_utf16
// does the same the other way.
std::wstring to_wide(std::u16string_view utf16) {
  return std::wstring(utf16.begin(), utf16.end());
}

std::u16string to_utf16(std::wstring_view wide) {
  return std::u16string(wide.begin(), wide.end());
}

std::string to_utf8(std::wstring_view wide) {
  return utf16_to_utf8_lossy(to_utf16(wide));
}

std::optional<std::string> to_utf8_exact(std::wstring_view wide) {
  return utf16_to_utf8(to_utf16(wide));
}

}  // namespace tarnwick
