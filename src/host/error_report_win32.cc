#include "host/error_report_win32.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "host/error_report.h"
#include "wire/utf16.h"

namespace tarnwick {

namespace {

constexpr std::uint32_t NTSTATUS_FLAG = 0x10000000;

DWORD chunk_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// Console output takes UTF-16, so non-ASCII text shows whatever the console code page is.
void write_console(HANDLE console, std::string_view line) {
  const std::u16string text = utf8_to_utf16_lossy(line);
  const std::wstring wide(text.begin(), text.end());
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), chunk_size(rest.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
  }
}

void write_bytes(HANDLE handle, std::string_view line) {
  while (!line.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, line.data(), chunk_size(line.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    line.remove_prefix(std::min<std::size_t>(written, line.size()));
  }
}

}  // namespace

std::string system_message(std::uint32_t code) {
  DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  DWORD message_id = code;
  if ((code & NTSTATUS_FLAG) != 0) {
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    source = ::GetModuleHandleW(L"NTDLL.DLL");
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
    const DWORD failure = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(failure) + ")";
  }
  const std::u16string text(buffer.data(), buffer.data() + length);
  const auto utf8 = utf16_to_utf8(text);
  if (!utf8)
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return std::string(trim_trailing_ascii_whitespace(*utf8));
}

void report_error(const IoError& error) {
  const auto code = error.os_code();
  const std::string line = report_line(error, code ? system_message(*code) : std::string());

  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    write_console(handle, line);
  } else {
    // A redirected standard error gets the UTF-8 bytes unchanged. A handle that is not
    // really open fails here with ERROR_INVALID_HANDLE, which drops the line like the rest.
    write_bytes(handle, line);
  }
}

}  // namespace tarnwick
