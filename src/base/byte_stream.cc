/*
 * Turns single reads and writes, which may move fewer bytes than asked, into whole transfers by
 * looping over what is left, trying again when interrupted and passing other errors on unchanged.
 */
#include "base/byte_stream.h"

#include <algorithm>
#include <array>

namespace tarnwick {

IoResult<void> read_exact(ByteSource& source, std::span<char> buffer) {
  while (!buffer.empty()) {
    auto delivered = source.read(buffer);
    if (!delivered) {
      if (delivered.error().kind() == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(delivered.error()));
    }
    if (*delivered == 0) {
      return std::unexpected(IoError::fixed(ErrorKind::UnexpectedEof, MSG_FILL_WHOLE_BUFFER));
    }
    // The cap keeps subspan within range whatever count the source reports; with 10 bytes wanted,
    // a delivery of 4 leaves 6 for the next pass.
    buffer = buffer.subspan(std::min(*delivered, buffer.size()));
  }
  return {};
}

IoResult<void> read_to_end(ByteSource& source, std::string& text) {
  std::array<char, 4096> chunk{};
  while (true) {
    auto delivered = source.read(chunk);
    if (!delivered) {
      if (delivered.error().kind() == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(delivered.error()));
    }
    if (*delivered == 0) return {};
    text.append(chunk.data(), std::min(*delivered, chunk.size()));
  }
}

IoResult<void> write_all(ByteSink& sink, std::span<const char> bytes) {
  while (!bytes.empty()) {
    auto accepted = sink.write(bytes);
    if (!accepted) {
      if (accepted.error().kind() == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(accepted.error()));
    }
    // Without this, a sink that accepts nothing would be offered the same bytes forever.
    if (*accepted == 0) {
      return std::unexpected(IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_WHOLE_BUFFER));
    }
    bytes = bytes.subspan(std::min(*accepted, bytes.size()));
  }
  return {};
}

}  // namespace tarnwick
