/*
 * Gathers small writes in a fixed buffer and passes them on when the next write would not fit or
 * on flush. Both ways go through drain, which after a failure moves the unsent rest to the front,
 * so a later call resumes there.
 */
#include "wire/buffered_sink.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

BufferedSink::BufferedSink(ByteSink& inner, std::size_t capacity)
    : inner_(inner),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity)),
      capacity_(capacity) {}

IoResult<void> BufferedSink::drain() {
  std::size_t sent = 0;
  IoResult<void> outcome;
  while (sent < used_) {
    auto accepted = inner_.write({buffer_.get() + sent, used_ - sent});
    if (!accepted) {
      if (accepted.error().kind() == ErrorKind::Interrupted) continue;
      outcome = std::unexpected(std::move(accepted.error()));
      break;
    }
    if (*accepted == 0) {
      outcome = std::unexpected(IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_BUFFERED_DATA));
      break;
    }
    // The cap keeps used_ - sent from wrapping should the inner sink report more than it was
    // offered.
    sent += std::min(*accepted, used_ - sent);
  }
  // Keep what did not go out, so that no accepted byte is lost or sent twice.
  std::memmove(buffer_.get(), buffer_.get() + sent, used_ - sent);
  used_ -= sent;
  return outcome;
}

IoResult<std::size_t> BufferedSink::write(std::span<const char> bytes) {
  if (bytes.empty()) return 0;
  if (used_ + bytes.size() > capacity_) {
    if (auto drained = drain(); !drained) return std::unexpected(std::move(drained.error()));
  }
  // The buffer is empty here: with even one byte in it, a write this large exceeded capacity_ and
  // was drained above, so the order holds.
  if (bytes.size() >= capacity_) return inner_.write(bytes);
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return bytes.size();
}

IoResult<void> BufferedSink::flush() {
  if (auto drained = drain(); !drained) return drained;
  return inner_.flush();
}

}  // namespace tarnwick
