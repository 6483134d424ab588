#pragma once

// Plain handle I/O for the benchmark's own programs and its harness: whole reads and writes
// over ReadFile and WriteFile, nothing in between. `calls`, when given, counts every ReadFile or
// WriteFile made. Header only, as is the frame length field, so that the bare programs link
// nothing of the host's.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/frame_length.h"

namespace tarnwick::bench {

// False when the stream ends or fails before `size` bytes have arrived.
inline bool read_exact(HANDLE handle, char* data, std::size_t size,
                       std::uint64_t* calls = nullptr) {
  while (size > 0) {
    DWORD delivered = 0;
    const BOOL done = ::ReadFile(handle, data, static_cast<DWORD>(size), &delivered, nullptr);
    if (calls) ++*calls;
    if (!done || delivered == 0) return false;
    data += delivered;
    size -= delivered;
  }
  return true;
}

inline bool write_all(HANDLE handle, const char* data, std::size_t size,
                      std::uint64_t* calls = nullptr) {
  while (size > 0) {
    DWORD accepted = 0;
    const BOOL done = ::WriteFile(handle, data, static_cast<DWORD>(size), &accepted, nullptr);
    if (calls) ++*calls;
    if (!done || accepted == 0) return false;
    data += accepted;
    size -= accepted;
  }
  return true;
}

// Room for one frame of up to MAX_FRAME_LEN bytes whose body starts on a cache-line boundary: a
// body at an odd offset, such as right behind the length in an aligned block, costs a few per cent
// at 1 MiB in the copies of every read and write.
class FrameBuffer {
 public:
  static constexpr std::size_t BODY_ALIGNMENT = 64;

  FrameBuffer()
      : storage_(std::make_unique_for_overwrite<char[]>(BODY_ALIGNMENT + FRAME_LENGTH_SIZE +
                                                        MAX_FRAME_LEN)) {
    const auto body = reinterpret_cast<std::uintptr_t>(storage_.get()) + FRAME_LENGTH_SIZE;
    frame_ = storage_.get() + (BODY_ALIGNMENT - body % BODY_ALIGNMENT) % BODY_ALIGNMENT;
  }

  // The length field; the body follows it.
  [[nodiscard]] char* frame() const { return frame_; }
  [[nodiscard]] static constexpr std::size_t capacity() {
    return FRAME_LENGTH_SIZE + MAX_FRAME_LEN;
  }

 private:
  std::unique_ptr<char[]> storage_;
  char* frame_;
};

}  // namespace tarnwick::bench
