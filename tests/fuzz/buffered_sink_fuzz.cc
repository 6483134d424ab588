// BufferedSink under any mix of writes and flushes while its inner sink takes partial
// amounts, nothing, Interrupted results and errors: no byte it accepted is lost or handed on
// twice, even when a drain fails half-way and the caller carries on.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/fuzz_check.h"
#include "wire/buffered_sink.h"

namespace tarnwick::fuzz {
namespace {

// Step bytes: 0 Interrupted, 1 accepts nothing, 2 fails, n accepts up to n - 2 bytes. With
// the script used up, everything is accepted.
class ScriptedSink final : public ByteSink {
 public:
  explicit ScriptedSink(std::deque<std::uint8_t> steps) : steps_(std::move(steps)) {}

  IoResult<std::size_t> write(std::span<const char> bytes) override {
    require(!bytes.empty(), "the buffer offered its sink zero bytes");
    std::size_t accepted = bytes.size();
    if (!steps_.empty()) {
      const std::uint8_t step = steps_.front();
      steps_.pop_front();
      if (step == 0) return std::unexpected(IoError::of_kind(ErrorKind::Interrupted));
      if (step == 1) return 0;
      if (step == 2) return std::unexpected(IoError::from_os(232));
      accepted = std::min<std::size_t>(accepted, step - 2u);
    }
    data_.append(bytes.data(), accepted);
    return accepted;
  }

  IoResult<void> flush() override { return {}; }

  void accept_everything() { steps_.clear(); }
  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  std::deque<std::uint8_t> steps_;
  std::string data_;
};

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  FuzzedDataProvider input(data, size);
  const auto capacity = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::deque<std::uint8_t> steps(input.ConsumeIntegralInRange<std::size_t>(0, 255));
  for (auto& step : steps) step = input.ConsumeIntegral<std::uint8_t>();

  ScriptedSink inner(std::move(steps));
  std::string accepted;  // what the buffer said it took, in order
  {
    BufferedSink sink(inner, capacity);
    // Each operation byte: 0xFF flushes, anything else writes that many bytes (0 to 254) of
    // a numbered pattern, so a lost or repeated byte shows.
    std::size_t next_byte = 0;
    while (input.remaining_bytes() > 0) {
      const auto operation = input.ConsumeIntegral<std::uint8_t>();
      if (operation == 0xFF) {
        if (sink.flush()) {
          require(inner.data() == accepted, "a successful flush hands on every accepted byte");
        }
        continue;
      }
      std::string bytes(operation, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((next_byte + i) % 251);
      }
      const IoResult<std::size_t> written = sink.write(bytes);
      if (written) {
        require(*written <= bytes.size(), "accepted more than offered");
        accepted.append(bytes, 0, *written);
        next_byte += *written;
      }
      require(accepted.starts_with(inner.data()),
              "the sink received bytes the buffer never accepted, or received them twice");
    }

    inner.accept_everything();
    const IoResult<void> final_flush = sink.flush();
    require(final_flush.has_value(), "flush fails on a sink that accepts everything");
    require(inner.data() == accepted,
            "after the final flush the sink holds exactly what was accepted");
  }
  return 0;
}
