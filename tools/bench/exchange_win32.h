#pragma once

// Frames as the harness sends and reads them on every path: requests built once, replies read
// with counted calls, round trips checked against the stand-in's echo.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io_error.h"
#include "bench/raw_io_win32.h"
#include "bench/results.h"

namespace tarnwick::bench {

// Where a client sends its requests and reads its replies: a child's standard streams, or the
// application's pipe itself.
struct Ends {
  HANDLE requests;
  HANDLE replies;
};

// A request frame: the length and a JSON string body of exactly `body` bytes.
class RequestFrame {
 public:
  explicit RequestFrame(std::size_t body);

  [[nodiscard]] std::span<const char> bytes() const { return {buffer_.frame(), size_}; }
  [[nodiscard]] std::size_t body_size() const { return size_ - FRAME_LENGTH_SIZE; }

 private:
  FrameBuffer buffer_;
  std::size_t size_;
};

// How a reply is read. Greedy reads ask for all that the frame may still hold, so the count of
// reads shows in how many pieces the other side's writes arrived. Only where requests and
// replies strictly alternate is nothing behind the frame that such a read could take.
enum class Reads : std::uint8_t { exact, greedy };

// Reads one reply frame into `reply`, which holds FrameBuffer::capacity() bytes; its size.
[[nodiscard]] IoResult<std::size_t> read_reply(HANDLE from, std::span<char> reply,
                                               CallCounts& counts, Reads reads);

// One request and its reply, greedy. The stand-in application echoes, so every reply must be
// the request itself: in size always, byte for byte with `compare_bytes`.
[[nodiscard]] IoResult<void> round_trip(Ends ends, std::span<const char> request,
                                        std::span<char> reply, CallCounts& counts,
                                        bool compare_bytes);

}  // namespace tarnwick::bench
