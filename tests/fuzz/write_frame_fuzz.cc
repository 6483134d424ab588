// write_frame over a sink that accepts scripted partial amounts, Interrupted results, zero
// bytes and system errors: directly, as on the pipe, and through a BufferedSink, as on
// standard output.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "support/fake_streams.h"
#include "wire/buffered_sink.h"
#include "wire/frame.h"

namespace tarnwick::fuzz {
namespace {

// One scripted answer to a write request. When the script is used up, every write is
// accepted whole.
struct Step {
  // The order of the kinds does not matter, since from_byte picks them by name. limit is read only
  // for accepts_up_to.
  enum Kind : std::uint8_t { interrupted, accepts_nothing, fails, accepts_up_to } kind;
  std::size_t limit = 0;

  // Bytes 0, 1 and 2 select the special answers and the rest become limits: 3 gives a limit of 1,
  // 255 a limit of 253. No limit is ever 0, so a write that accepts zero bytes comes only from
  // accepts_nothing.
  static Step from_byte(std::uint8_t byte) {
    if (byte == 0) return {interrupted};
    if (byte == 1) return {accepts_nothing};
    if (byte == 2) return {fails};
    return {accepts_up_to, std::size_t{byte} - 2u};
  }
};

// Uses a different code from the flush error chosen in the entry point (109), so a comparison can
// tell a failed write from a failed flush.
const IoError SINK_ERROR = IoError::from_os(232);

// Comparing offset and size pins down every retry. If a 10-byte body follows the length field and
// the sink first takes 3 bytes, the requests are {4, 10} and then {7, 7}.
struct Request {
  std::size_t offset;  // bytes accepted before this request
  std::size_t size;
  bool operator==(const Request&) const = default;
};

class ScriptedSink final : public ByteSink {
 public:
  ScriptedSink(std::deque<Step> steps, std::optional<IoError> flush_error)
      : steps_(std::move(steps)), flush_error_(std::move(flush_error)) {}

  IoResult<std::size_t> write(std::span<const char> bytes) override {
    require(!bytes.empty(), "a write request offered zero bytes");
    // Recorded before the script is consulted, so interrupted and failed requests appear in the
    // list too, with an unchanged offset.
    requests_.push_back({data_.size(), bytes.size()});
    std::size_t accepted = bytes.size();
    if (!steps_.empty()) {
      const Step step = steps_.front();
      steps_.pop_front();
      switch (step.kind) {
        case Step::interrupted:
          return std::unexpected(IoError::of_kind(ErrorKind::Interrupted));
        case Step::accepts_nothing:
          // Only a view of the caller's memory is kept. check_buffered uses it to see where the
          // refused bytes lay, so it must be read while that memory is still alive.
          zero_request_ = bytes;
          return 0;
        case Step::fails:
          return std::unexpected(SINK_ERROR);
        case Step::accepts_up_to:
          accepted = std::min(accepted, step.limit);
          break;
      }
    }
    data_.append(bytes.data(), accepted);
    return accepted;
  }

  IoResult<void> flush() override {
    // Counted before the error is returned, so a failed flush counts as well; expected_direct
    // relies on this.
    ++flushes_;
    if (flush_error_) return std::unexpected(*flush_error_);
    return {};
  }

  [[nodiscard]] const std::string& data() const { return data_; }
  [[nodiscard]] const std::vector<Request>& requests() const { return requests_; }
  [[nodiscard]] int flushes() const { return flushes_; }
  [[nodiscard]] std::span<const char> zero_request() const { return zero_request_; }

 private:
  std::deque<Step> steps_;
  std::optional<IoError> flush_error_;
  std::string data_;
  std::vector<Request> requests_;
  std::span<const char> zero_request_;
  int flushes_ = 0;
};

struct Expected {
  IoResult<void> result;
  std::string data;
  std::vector<Request> requests;
  int flushes = 0;
};

// Full writes of the length field and then the body, each offered whole and then its rest,
// then one flush.
Expected expected_direct(std::string_view frame, std::size_t body_size, std::deque<Step> steps,
                         const std::optional<IoError>& flush_error) {
  Expected out;
  // An oversized body is refused before the first request, so data, requests and flushes all stay
  // empty.
  if (body_size > MAX_FRAME_LEN) {
    out.result = std::unexpected(IoError::custom(ErrorKind::InvalidData, "frame too large"));
    return out;
  }
  // End offsets within the frame. With an empty body both are 4, so the second segment makes no
  // request, in line with the sink's ban on zero-byte writes.
  const std::size_t segment_ends[] = {4, frame.size()};
  std::size_t at = 0;
  for (const std::size_t end : segment_ends) {
    while (at < end) {
      out.requests.push_back({at, end - at});
      std::size_t accepted = end - at;
      if (!steps.empty()) {
        const Step step = steps.front();
        steps.pop_front();
        // The step is used up but `at` stays put, so the same request is made again and is listed
        // twice.
        if (step.kind == Step::interrupted) continue;
        if (step.kind == Step::accepts_nothing) {
          out.result =
              std::unexpected(IoError::fixed(ErrorKind::WriteZero, "failed to write whole buffer"));
          // Leaves before the flush is counted: a failed write must not be followed by a flush.
          return out;
        }
        if (step.kind == Step::fails) {
          out.result = std::unexpected(SINK_ERROR);
          return out;
        }
        accepted = std::min(accepted, step.limit);
      }
      out.data.append(frame.substr(at, accepted));
      at += accepted;
    }
  }
  out.flushes = 1;
  if (flush_error) out.result = std::unexpected(*flush_error);
  return out;
}

std::string describe(const IoResult<void>& result) {
  if (result) return "success";
  return std::string(error_kind_name(result.error().kind())) + " \"" +
         std::string(result.error().message()) + "\"";
}

// Compares result, accepted bytes, request list and flush count with the model in expected_direct.
void check_direct(std::string_view body, std::deque<Step> steps,
                  const std::optional<IoError>& flush_error) {
  // No frame is built for an oversized body; expected_direct returns before it looks at the frame.
  const std::string frame =
      body.size() > MAX_FRAME_LEN ? std::string() : testing::frame_bytes(body);
  // Takes a copy of the script. The sink gets the original by move on the next line, so the model
  // has to run first for both to follow the same steps.
  const Expected expected = expected_direct(frame, body.size(), steps, flush_error);
  ScriptedSink sink(std::move(steps), flush_error);
  const IoResult<void> result = write_frame(sink, body);
  require(result == expected.result, "write_frame result",
          "expected " + describe(expected.result) + ", got " + describe(result));
  require(sink.data() == expected.data, "bytes the sink accepted",
          "expected " + std::to_string(expected.data.size()) + " bytes, got " +
              std::to_string(sink.data().size()));
  require(sink.requests() == expected.requests,
          "write requests: the length and the body are offered separately, then their rest");
  require(sink.flushes() == expected.flushes, "flush count");
}

// Several frames through a buffer in front of the sink, as the relay loop writes replies.
void check_buffered(std::string_view bodies, std::size_t capacity, std::deque<Step> steps,
                    const std::optional<IoError>& flush_error) {
  ScriptedSink inner(std::move(steps), flush_error);
  BufferedSink sink(inner, capacity);
  std::string stream;
  int flushes = 0;
  // Bodies are separated by the byte 0xFF, so one input describes several replies.
  std::size_t from = 0;
  // `<=` lets an empty input still give one empty body, and a trailing separator a last empty one.
  // For "ab" plus 0xFF, the first pass has from 0 and to 2; the second starts at 3, the size, and
  // yields "".
  while (from <= bodies.size()) {
    const std::size_t to = std::min(bodies.find('\xFF', from), bodies.size());
    const std::string body(bodies.substr(from, to - from));
    from = to + 1;
    const IoResult<void> result = write_frame(sink, body);
    if (result) {
      stream += testing::frame_bytes(body);
      ++flushes;
      require(inner.data() == stream, "after a successful write_frame every byte has gone out");
      require(inner.flushes() == flushes, "the inner sink is flushed once per frame");
      continue;
    }
    // On failure some bytes may still sit in the buffer, so the inner sink need only hold a prefix
    // of the frames up to and including this one.
    const std::string whole = stream + testing::frame_bytes(body);
    require(whole.starts_with(inner.data()), "bytes lost or repeated before the error");
    const IoError& error = result.error();
    if (error.kind() == ErrorKind::WriteZero) {
      // The body itself is handed over unbuffered only when it does not fit the buffer.
      const std::span<const char> zero = inner.zero_request();
      // Tells the two write paths apart by address: a refused span that starts inside `body` was
      // passed straight through, while any other start means the bytes came from the buffer. This
      // works because `body` is a local copy that outlives the write.
      const bool body_bypassed =
          !zero.empty() && zero.data() >= body.data() && zero.data() < body.data() + body.size();
      const IoError expected =
          IoError::fixed(ErrorKind::WriteZero, body_bypassed ? "failed to write whole buffer"
                                                             : "failed to write the buffered data");
      require(error == expected, "WriteZero message", std::string(error.message()));
    } else {
      // Interrupted is not accepted here, so it must have been retried and never reach the caller.
      require(error == SINK_ERROR || (flush_error && error == *flush_error),
              "an error that the sink did not give", describe(result));
    }
    return;
  }
}

}  // namespace
}  // namespace tarnwick::fuzz

// The order of the Consume calls gives each input byte its meaning, so reordering them changes
// what saved inputs test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  FuzzedDataProvider input(data, size);
  const bool buffered = input.ConsumeBool();
  // The lower bound of 5 leaves room for the four-byte length field, while small capacities let
  // ordinary bodies outgrow the buffer.
  const std::size_t capacity = input.ConsumeBool()
                                   ? BufferedSink::DEFAULT_CAPACITY
                                   : input.ConsumeIntegralInRange<std::size_t>(5, 300);
  const auto body_size_choice = input.ConsumeIntegralInRange<int>(0, 63);
  std::optional<IoError> flush_error;
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) flush_error = IoError::from_os(109);
  std::deque<Step> steps(input.ConsumeIntegralInRange<std::size_t>(0, 255));
  for (auto& step : steps) step = Step::from_byte(input.ConsumeIntegral<std::uint8_t>());
  std::string body = input.ConsumeRemainingBytesAsString();
  // Now and then the largest body, and one byte more, which must be refused unwritten.
  if (body_size_choice == 62) body.resize(MAX_FRAME_LEN, 'm');
  // resize pads with 'm' but also cuts a longer input, so the size is exactly one over the limit
  // either way.
  if (body_size_choice == 63) body.resize(MAX_FRAME_LEN + 1, 'm');

  if (buffered) {
    // check_buffered has no expectation for the "frame too large" refusal, so oversized input is
    // left to the direct path.
    if (body.size() <= MAX_FRAME_LEN) check_buffered(body, capacity, std::move(steps), flush_error);
  } else {
    check_direct(body, std::move(steps), flush_error);
  }
  return 0;
}
