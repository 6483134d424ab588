/*
 * Runs read_to_end against a source that plays back a script, with no file or pipe behind it. Each
 * case copies its steps into a fresh ScriptedSource, lets read_to_end drain it into a string that
 * already holds text, then compares the string and the kind of the error. The source uses up its
 * script as it answers, so one object serves one run.
 */
#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick {
namespace {

// Each read answers with the next step: bytes (more than the caller asks for stay for the
// next read), or an error; once the steps run out, the end of the data.
class ScriptedSource final : public ByteSource {
 public:
  using Step = std::variant<std::string, IoError>;
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}

  IoResult<std::size_t> read(std::span<char> buffer) override {
    if (steps_.empty()) return 0;
    if (auto* error = std::get_if<IoError>(&steps_.front())) {
      // Moved out before pop_front, which destroys the step that error points into.
      IoError failure = std::move(*error);
      steps_.pop_front();
      return std::unexpected(std::move(failure));
    }
    std::string& bytes = std::get<std::string>(steps_.front());
    const std::size_t n = std::min(buffer.size(), bytes.size());
    bytes.copy(buffer.data(), n);
    bytes.erase(0, n);
    // A step longer than the buffer stays in front with its rest: 10,000 bytes read through a
    // 4,096-byte buffer would come as 4,096, 4,096 and 1,808.
    if (bytes.empty()) steps_.pop_front();
    return n;
  }

 private:
  std::deque<Step> steps_;
};

TEST(ReadToEnd, CollectsEveryReadUntilTheEndAndKeepsWhatCameBeforeAFailure) {
  const std::string large(10'000, 'x');
  struct Case {
    const char* what;
    std::deque<ScriptedSource::Step> steps;
    std::string text;
    std::optional<ErrorKind> failure;
  };
  const Case cases[] = {
      {"nothing", {}, "", std::nullopt},
      {"more than one read takes", {large, "end"}, large + "end", std::nullopt},
      {"interrupted reads are repeated",
       {"a", IoError::of_kind(ErrorKind::Interrupted), "b"},
       "ab",
       std::nullopt},
      {"a failure after some bytes",
       {"ab", IoError::from_os(5), "never read"},
       "ab",
       ErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    ScriptedSource source(c.steps);
    std::string text = "kept:";
    const IoResult<void> read = read_to_end(source, text);
    EXPECT_EQ(text, "kept:" + c.text) << c.what;
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error().kind()), c.failure) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick
