#include "wire/win32_streams.h"

#include <algorithm>
#include <limits>

namespace tarnwick {

namespace {

DWORD request_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

bool is_missing(HANDLE handle) {
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

enum class InvalidHandle { is_error, is_end_of_data };

IoResult<std::size_t> read_handle(HANDLE handle, std::span<char> buffer, InvalidHandle invalid) {
  DWORD delivered = 0;
  if (::ReadFile(handle, buffer.data(), request_size(buffer.size()), &delivered, nullptr)) {
    return delivered;
  }
  const DWORD code = ::GetLastError();
  // The writer closed its end: that is the end of the data, not a failure.
  if (kind_from_os_code(code) == ErrorKind::BrokenPipe || code == ERROR_HANDLE_EOF) return 0;
  if (code == ERROR_INVALID_HANDLE && invalid == InvalidHandle::is_end_of_data) return 0;
  return std::unexpected(IoError::from_os(code));
}

IoResult<std::size_t> write_handle(HANDLE handle, std::span<const char> bytes) {
  DWORD accepted = 0;
  if (::WriteFile(handle, bytes.data(), request_size(bytes.size()), &accepted, nullptr)) {
    return accepted;
  }
  return std::unexpected(IoError::from_os(::GetLastError()));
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
  if (!accepted && accepted.error().os_code() == ERROR_INVALID_HANDLE) return bytes.size();
  return accepted;
}

IoResult<std::size_t> PipeStream::read(std::span<char> buffer) {
  return read_handle(handle_, buffer, InvalidHandle::is_error);
}

IoResult<std::size_t> PipeStream::write(std::span<const char> bytes) {
  return write_handle(handle_, bytes);
}

}  // namespace tarnwick
