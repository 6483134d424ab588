/*
 * Converts between UTF-8 and Win32 wide strings, copying unit by unit between wchar_t and
 * char16_t, and wraps system error codes.
 */
#include "ctl/text_win32.h"

#include "host/error_report_win32.h"
#include "wire/utf16.h"

namespace tarnwick {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring to_wide(std::string_view utf8) {
  const std::u16string utf16 = utf8_to_utf16_lossy(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string to_utf8(std::wstring_view wide) {
  const std::u16string utf16(wide.begin(), wide.end());
  return utf16_to_utf8_lossy(utf16);
}

// The number stands beside the system's text, as in "(error 5)", so the message still identifies
// the failure when that text is localized.
IoError system_error(DWORD code) {
  return IoError::custom(kind_from_os_code(code),
                         system_message(code) + " (error " + std::to_string(code) + ")");
}

}  // namespace tarnwick
