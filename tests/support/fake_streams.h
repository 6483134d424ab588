#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_stream.h"

namespace tarnwick::testing {

// A source that hands out its bytes in chunks of at most `chunk` bytes, with scripted errors
// placed before given reads.
class FakeSource : public ByteSource {
 public:
  explicit FakeSource(std::string bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}

  // The next read returns this error instead of data.
  void fail_next(IoError error) { errors_.push_back(std::move(error)); }

  IoResult<std::size_t> read(std::span<char> buffer) override {
    ++reads_;
    if (!errors_.empty()) {
      IoError error = std::move(errors_.front());
      errors_.pop_front();
      return std::unexpected(std::move(error));
    }
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }

  [[nodiscard]] std::size_t consumed() const { return position_; }
  [[nodiscard]] std::size_t reads() const { return reads_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
  std::deque<IoError> errors_;
};

// A sink that records every write request and flush. Each step of its script answers one
// write: a number caps how many bytes it accepts, an error fails it.
class FakeSink : public ByteSink {
 public:
  using Step = std::variant<std::size_t, IoError>;

  void script(std::vector<Step> steps) { steps_.assign(steps.begin(), steps.end()); }
  void fail_flush(IoError error) { flush_error_ = std::move(error); }

  IoResult<std::size_t> write(std::span<const char> bytes) override {
    std::size_t cap = bytes.size();
    if (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto* error = std::get_if<IoError>(&step)) return std::unexpected(std::move(*error));
      cap = std::min(cap, std::get<std::size_t>(step));
    }
    writes_.emplace_back(bytes.data(), cap);
    data_.append(bytes.data(), cap);
    return cap;
  }

  IoResult<void> flush() override {
    ++flushes_;
    if (flush_error_) return std::unexpected(*flush_error_);
    return {};
  }

  [[nodiscard]] const std::string& data() const { return data_; }
  [[nodiscard]] const std::vector<std::string>& writes() const { return writes_; }
  [[nodiscard]] int flushes() const { return flushes_; }

 private:
  std::deque<Step> steps_;
  std::optional<IoError> flush_error_;
  std::string data_;
  std::vector<std::string> writes_;
  int flushes_ = 0;
};

// A pipe double: reads come from `in`, writes go to `out`.
class FakePipe : public ByteStream {
 public:
  explicit FakePipe(std::string incoming, std::size_t chunk = SIZE_MAX)
      : in(std::move(incoming), chunk) {}
  IoResult<std::size_t> read(std::span<char> buffer) override { return in.read(buffer); }
  IoResult<std::size_t> write(std::span<const char> bytes) override { return out.write(bytes); }
  IoResult<void> flush() override { return out.flush(); }

  FakeSource in;
  FakeSink out;
};

// Four little-endian length bytes followed by the body.
inline std::string frame_bytes(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0xF]);
  }
  return out;
}

}  // namespace tarnwick::testing
