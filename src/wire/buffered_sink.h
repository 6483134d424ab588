#pragma once

#include <cstddef>
#include <memory>

#include "base/byte_stream.h"

namespace tarnwick {

// Buffers writes in front of another sink. Writes at least as large as the buffer bypass it
// once the buffered bytes have gone out, so a large body is handed over without a copy.
class BufferedSink final : public ByteSink {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 8 * 1024;

  explicit BufferedSink(ByteSink& inner, std::size_t capacity = DEFAULT_CAPACITY);

  [[nodiscard]] IoResult<std::size_t> write(std::span<const char> bytes) override;
  [[nodiscard]] IoResult<void> flush() override;

 private:
  // Hands every buffered byte to the inner sink; nothing is flushed there.
  [[nodiscard]] IoResult<void> drain();

  ByteSink& inner_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace tarnwick
