#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/io_error.h"

namespace tarnwick {

// A stream that delivers bytes. A result of 0 means end of data.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<char> buffer) = 0;
};

// A stream that accepts bytes. A write may accept fewer bytes than offered.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoResult<std::size_t> write(std::span<const char> bytes) = 0;
  [[nodiscard]] virtual IoResult<void> flush() = 0;
};

// Both directions over one handle, as the application pipe is used.
class ByteStream : public ByteSource, public ByteSink {};

// Reads until `buffer` is full; running out of data is UnexpectedEof. Interrupted reads are
// repeated.
[[nodiscard]] IoResult<void> read_exact(ByteSource& source, std::span<char> buffer);

// Appends what the source delivers to `text` until the end of the data. Interrupted reads are
// repeated; on a failure, what arrived before it stays in `text`.
[[nodiscard]] IoResult<void> read_to_end(ByteSource& source, std::string& text);

// Writes until every byte has been accepted; a write that accepts nothing is WriteZero.
// Interrupted writes are repeated.
[[nodiscard]] IoResult<void> write_all(ByteSink& sink, std::span<const char> bytes);

}  // namespace tarnwick
