/*
 * Moves bytes through the standard handles, which are fetched once at construction. A handle that
 * is absent or invalid raises no error: it reads as the end and swallows output.
 */
#include "wire/win32_streams.h"

#include "base/handle_io_win32.h"

namespace tarnwick {

namespace {

bool is_missing(HANDLE handle) {
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

}  // namespace

StdinSource::StdinSource() : handle_(::GetStdHandle(STD_INPUT_HANDLE)) {}

IoResult<std::size_t> StdinSource::read(std::span<char> buffer) {
  if (is_missing(handle_)) return 0;
  return read_handle(handle_, buffer, InvalidHandle::is_end_of_data);
}

StdoutSink::StdoutSink() : handle_(::GetStdHandle(STD_OUTPUT_HANDLE)) {}

IoResult<std::size_t> StdoutSink::write(std::span<const char> bytes) {
  if (is_missing(handle_)) return bytes.size();
  auto accepted = write_handle(handle_, bytes);
  // A handle can be set and still be invalid, which shows only when it is used.
  if (!accepted && accepted.error().os_code() == ERROR_INVALID_HANDLE) return bytes.size();
  return accepted;
}

}  // namespace tarnwick
