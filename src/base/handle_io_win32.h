#pragma once

#include <windows.h>

#include <cstddef>

#include "base/byte_stream.h"

namespace tarnwick {

// As much of `size` as one ReadFile or WriteFile takes.
[[nodiscard]] DWORD io_chunk(std::size_t size);

// The last Win32 error, with its code, as the error value; read at once after the failed call.
[[nodiscard]] IoError last_os_error();

enum class InvalidHandle : std::uint8_t { is_error, is_end_of_data };

// One raw ReadFile on a synchronous handle. The writer's end closed (a broken pipe, end of
// file) reads as end of data, not as a failure.
[[nodiscard]] IoResult<std::size_t> read_handle(HANDLE handle, std::span<char> buffer,
                                                InvalidHandle invalid = InvalidHandle::is_error);
// One raw WriteFile on a synchronous handle.
[[nodiscard]] IoResult<std::size_t> write_handle(HANDLE handle, std::span<const char> bytes);

// A synchronous handle in both directions, unbuffered and borrowed: each request is one
// ReadFile or WriteFile, bytes cross unchanged.
class HandleStream final : public ByteStream {
 public:
  explicit HandleStream(HANDLE handle) : handle_(handle) {}
  [[nodiscard]] IoResult<std::size_t> read(std::span<char> buffer) override {
    return read_handle(handle_, buffer);
  }
  [[nodiscard]] IoResult<std::size_t> write(std::span<const char> bytes) override {
    return write_handle(handle_, bytes);
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }

 private:
  HANDLE handle_;
};

}  // namespace tarnwick
