/*
 * Turns OS error codes into UTF-8 text and passes it to the shared error wording. The lookup in
 * system_message serves both direct callers and Win32SystemMessages, the adapter through which the
 * one-argument overloads here reach the platform-neutral functions of the same name. A lookup that
 * fails still yields a line with the code in it, so callers need no error path.
 */
#include "base/system_message_win32.h"

#include <windows.h>

#include <array>

#include "base/std_text_win32.h"
#include "base/utf16.h"

namespace tarnwick {

namespace {

constexpr std::uint32_t NTSTATUS_FLAG = 0x10000000;

}  // namespace

std::string system_message(std::uint32_t code) {
  // No arguments are passed for placeholders such as %1, so they must stay in the text as they
  // are.
  DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  DWORD message_id = code;
  if ((code & NTSTATUS_FLAG) != 0) {
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    source = ::GetModuleHandleW(L"NTDLL.DLL");
    // The table is keyed by the plain status: 0xD0000022 is looked up as 0xC0000022.
    message_id = code & ~NTSTATUS_FLAG;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }

  // System texts are short; a longer one fails with ERROR_INSUFFICIENT_BUFFER and takes the
  // fallback below.
  std::array<wchar_t, 2048> buffer{};
  const DWORD length = ::FormatMessageW(flags, source, message_id, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr);
  if (length == 0) {
    // Read before any string is built, since an allocation may overwrite the thread's last error.
    const DWORD failure = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(failure) + ")";
  }
  const std::u16string text(buffer.data(), buffer.data() + length);
  const auto utf8 = utf16_to_utf8(text);
  if (!utf8)
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  // System messages normally end in a line break, which would split a one-line report.
  return std::string(trim_trailing_ascii_whitespace(*utf8));
}

std::string Win32SystemMessages::os_message(std::uint32_t code) {
  return system_message(code);
}

std::string describe_error(const IoError& error) {
  Win32SystemMessages messages;
  return describe_error(error, messages);
}

std::string describe_in_words(const IoError& error) {
  Win32SystemMessages messages;
  return describe_in_words(error, messages);
}

void report_error(const IoError& error) {
  Win32SystemMessages messages;
  // A handle that is not really open fails with ERROR_INVALID_HANDLE, which drops the line
  // like any other failure.
  (void)write_std_text(::GetStdHandle(STD_ERROR_HANDLE), report_line(error, messages));
}

}  // namespace tarnwick
