// read_frame over arbitrary bytes delivered in arbitrary chunks, with Interrupted results
// between them, against a decoding of the whole stream at once.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/fake_streams.h"
#include "wire/frame.h"

namespace tarnwick::fuzz {
namespace {

// Delivers the stream in the scripted chunk sizes; a step of 0 is an Interrupted result.
// Once the script is used up every read gets all it asks for. After the last byte the
// stream ends, or fails with `ending`.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(std::string bytes, std::deque<std::uint8_t> steps, std::optional<IoError> ending)
      : bytes_(std::move(bytes)), steps_(std::move(steps)), ending_(std::move(ending)) {}

  IoResult<std::size_t> read(std::span<char> buffer) override {
    // A request for nothing would read as end of data.
    require(!buffer.empty(), "read_frame asked the source for zero bytes");
    std::size_t cap = buffer.size();
    if (!steps_.empty()) {
      const std::uint8_t step = steps_.front();
      steps_.pop_front();
      if (step == 0) return std::unexpected(IoError::of_kind(ErrorKind::Interrupted));
      cap = step;
    }
    if (position_ == bytes_.size()) {
      if (ending_) return std::unexpected(*ending_);
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), cap, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }

  [[nodiscard]] std::size_t consumed() const { return position_; }

 private:
  std::string bytes_;
  std::deque<std::uint8_t> steps_;
  std::optional<IoError> ending_;
  std::size_t position_ = 0;
};

// How a stream can end: end of data, or one of these errors.
const IoError ENDINGS[] = {
    IoError::from_os(5),
    IoError::from_os(109),
    IoError::custom(ErrorKind::UnexpectedEof, "source's own end"),
    IoError::of_kind(ErrorKind::Other),
};

struct Outcome {
  IoResult<FrameRead> read;
  std::string body;
  std::size_t consumed;  // the stream position afterwards: read_frame never reads ahead
};

// The frame at `start` of the whole stream, decoded in one piece.
Outcome decode_at(std::string_view stream, std::size_t start,
                  const std::optional<IoError>& ending) {
  const std::size_t left = stream.size() - start;
  if (left < 4) {
    if (!ending || ending->kind() == ErrorKind::UnexpectedEof) {
      return {FrameRead::end_of_stream, {}, stream.size()};
    }
    return {std::unexpected(*ending), {}, stream.size()};
  }
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i)
    length = length * 256 + static_cast<unsigned char>(stream[start + i]);
  if (length > MAX_FRAME_LEN) {
    return {
        std::unexpected(IoError::custom(ErrorKind::InvalidData, "frame too large")), {}, start + 4};
  }
  if (left - 4 < length) {
    IoError error =
        ending ? *ending : IoError::fixed(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    return {std::unexpected(std::move(error)), {}, stream.size()};
  }
  return {FrameRead::body, std::string(stream.substr(start + 4, length)), start + 4 + length};
}

std::string describe(const IoResult<FrameRead>& read) {
  if (!read) {
    return "error " + std::string(error_kind_name(read.error().kind())) + " \"" +
           std::string(read.error().message()) + "\"";
  }
  return *read == FrameRead::body ? "body" : "end of stream";
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  FuzzedDataProvider input(data, size);
  const auto ending_choice = input.ConsumeIntegralInRange<std::size_t>(0, std::size(ENDINGS));
  std::optional<IoError> ending;
  if (ending_choice < std::size(ENDINGS)) ending = ENDINGS[ending_choice];
  std::deque<std::uint8_t> steps(input.ConsumeIntegralInRange<std::size_t>(0, 255));
  for (auto& step : steps) step = input.ConsumeIntegral<std::uint8_t>();
  const std::string stream = input.ConsumeRemainingBytesAsString();

  ScriptedSource source(stream, std::move(steps), ending);
  FrameBody body;  // reused across frames, as the relay loop does
  std::size_t start = 0;
  while (true) {
    const Outcome expected = decode_at(stream, start, ending);
    const IoResult<FrameRead> actual = read_frame(source, body);
    require(actual == expected.read, "outcome differs from the whole-stream decoding",
            "expected " + describe(expected.read) + ", got " + describe(actual) + " at offset " +
                std::to_string(start));
    require(source.consumed() == expected.consumed, "read_frame consumed the wrong amount",
            "expected position " + std::to_string(expected.consumed) + ", got " +
                std::to_string(source.consumed()));
    if (!actual || *actual == FrameRead::end_of_stream) break;
    require(body.view() == expected.body, "body differs",
            testing::hex(expected.body) + " / " + testing::hex(body.view()));
    start = expected.consumed;
  }
  return 0;
}
