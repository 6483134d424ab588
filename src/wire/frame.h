#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/byte_stream.h"
#include "base/io_error.h"
#include "wire/frame_length.h"

namespace tarnwick {

// A frame body. Its storage survives between frames so that a stream of large frames does not
// touch fresh pages each time; it only grows, to exactly the largest length asked for, which
// never exceeds MAX_FRAME_LEN on any path through read_frame.
class FrameBody {
 public:
  FrameBody() = default;
  explicit FrameBody(std::string_view bytes) { assign(bytes); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::string_view view() const { return {storage_.get(), size_}; }
  [[nodiscard]] std::span<const char> bytes() const { return {storage_.get(), size_}; }

  // Sets the size to `length`; the contents are unspecified until overwritten.
  std::span<char> resize_for_overwrite(std::size_t length);
  void assign(std::string_view bytes);
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

enum class FrameRead : std::uint8_t { body, end_of_stream };

// Reads one frame into `body`. End of stream is a stream that ends before or inside the
// length field; a stream that ends inside the body is an UnexpectedEof error. A length over
// MAX_FRAME_LEN is refused before any of the body is read; `announced`, when given, receives
// the length once the field is read, so that a refusal can say what was announced.
[[nodiscard]] IoResult<FrameRead> read_frame(ByteSource& source, FrameBody& body,
                                             std::uint32_t* announced = nullptr);

// Writes the length and then the body (as separate writes), then flushes the sink.
[[nodiscard]] IoResult<void> write_frame(ByteSink& sink, std::string_view body);

}  // namespace tarnwick
