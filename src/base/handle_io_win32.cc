/*
 * Performs one ReadFile or WriteFile per request and returns the byte count or an IoError, leaving
 * repetition after a short transfer to callers such as read_exact and write_all.
 */
#include "base/handle_io_win32.h"

#include <algorithm>
#include <limits>

namespace tarnwick {

DWORD io_chunk(std::size_t size) {
  // The limit comes before the cast: a bare cast would turn 0x100000000 into 0, which looks like a
  // request for nothing.
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

IoError last_os_error() {
  return IoError::from_os(::GetLastError());
}

IoResult<std::size_t> read_handle(HANDLE handle, std::span<char> buffer, InvalidHandle invalid) {
  DWORD delivered = 0;
  if (::ReadFile(handle, buffer.data(), io_chunk(buffer.size()), &delivered, nullptr)) {
    return delivered;
  }
  const DWORD code = ::GetLastError();
  // Codes 109 and 232 both map to BrokenPipe, so either one ends the data.
  if (kind_from_os_code(code) == ErrorKind::BrokenPipe || code == ERROR_HANDLE_EOF) return 0;
  if (code == ERROR_INVALID_HANDLE && invalid == InvalidHandle::is_end_of_data) return 0;
  return std::unexpected(IoError::from_os(code));
}

IoResult<std::size_t> write_handle(HANDLE handle, std::span<const char> bytes) {
  DWORD accepted = 0;
  if (::WriteFile(handle, bytes.data(), io_chunk(bytes.size()), &accepted, nullptr)) {
    return accepted;
  }
  return std::unexpected(last_os_error());
}

}  // namespace tarnwick
