/*
 * Sends text down one of two paths, chosen by whether GetConsoleMode accepts the handle: a byte
 * stream for pipes and files, or a loop of WriteConsoleW calls over converted text.
 */
#include "base/std_text_win32.h"

#include <algorithm>

#include "base/handle_io_win32.h"
#include "base/wide_text_win32.h"

namespace tarnwick {

IoResult<void> write_std_text(HANDLE handle, std::string_view utf8) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) {
    HandleStream stream(handle);
    return write_all(stream, std::span(utf8.data(), utf8.size()));
  }
  const std::wstring wide = to_wide(utf8);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(handle, rest.data(), io_chunk(rest.size()), &written, nullptr)) {
      return std::unexpected(last_os_error());
    }
    // Success without progress would leave `rest` unchanged and loop forever.
    if (written == 0) {
      return std::unexpected(IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_WHOLE_BUFFER));
    }
    // WriteConsoleW may take fewer units than offered, so the next round starts after those taken.
    rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
  }
  return {};
}

}  // namespace tarnwick
