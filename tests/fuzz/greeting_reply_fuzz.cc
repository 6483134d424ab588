// The greeting reply: parse_json against nlohmann's own strict parser (with the byte-order
// mark and the depth bound on top), hello_accepted, and the greeting exchange that uses both.
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app_link/exchange.h"
#include "fuzz/fuzz_check.h"
#include "support/fake_streams.h"
#include "wire/messages.h"

namespace tarnwick::fuzz {
namespace {

constexpr std::string_view ORIGIN = "chrome-extension://fuzz/";

// Deepest nesting of arrays and objects in a text that is valid JSON.
int nesting_depth(std::string_view text) {
  // Counts open brackets outside strings: [1,{"a":"]"}] gives 2, [] gives 1 and a bare number 0.
  // Brackets are not matched by kind, which is enough because the caller passes in valid JSON
  // alone.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string describe(const IoResult<void>& result) {
  if (result) return "success";
  return std::string(error_kind_name(result.error().kind())) + " \"" +
         std::string(result.error().message()) + "\"";
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // nlohmann skips a leading byte-order mark and stops at a NUL byte as at the end of the
  // input; the host must do neither.
  const bool starts_with_bom = text.starts_with("\xEF\xBB\xBF");
  const bool holds_nul = text.find('\0') != std::string_view::npos;
  // The order matters: accept() is asked last, so a text with a byte-order mark or a NUL byte
  // counts as invalid whatever nlohmann would say of it.
  const bool valid = !starts_with_bom && !holds_nul && JsonValue::accept(text);
  const int depth = valid ? nesting_depth(text) : 0;
  // The bound is inclusive: 127 nested arrays must parse and 128 must be refused, though nlohmann
  // accepts both.
  const bool expect_parsed = valid && depth <= 127;

  const IoResult<JsonValue> parsed = parse_json(text);
  require(parsed.has_value() == expect_parsed,
          "parse_json accepts exactly strict JSON, BOM-less, 127 deep",
          "reference says " + std::string(expect_parsed ? "parse" : "refuse") + ", depth " +
              std::to_string(depth) + ": " + testing::hex(text.substr(0, 64)));
  bool accepted = false;
  if (parsed) {
    const JsonValue reference = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
    require(*parsed == reference, "parsed document differs from nlohmann's");
    // value() throws on anything but an object, so is_object() has to come first. A missing "t"
    // falls back to null, which differs from "ok"; other members do not matter, so
    // {"t":"ok","x":1} is accepted.
    accepted = reference.is_object() && reference.value("t", JsonValue()) == JsonValue("ok");
    require(hello_accepted(*parsed) == accepted, "hello_accepted",
            std::string(accepted ? "should accept " : "should refuse ") + std::string(text));
  } else {
    require(parsed.error().kind() == ErrorKind::InvalidData &&
                parsed.error().form() == IoError::Form::custom && !parsed.error().message().empty(),
            "a refusal is InvalidData carrying the reader's description");
  }

  // A longer text is checked against the parser alone; the exchange below is run just for replies
  // within the frame limit.
  if (text.size() > MAX_FRAME_LEN) return 0;
  testing::FakePipe pipe(testing::frame_bytes(text));
  const IoResult<void> greeted = greet_app(pipe, ORIGIN);
  // Starts out as success and is replaced in the order the exchange must fail: a parse error comes
  // through unchanged, and the "unexpected hello reply" error is for a document that parsed but
  // was not accepted.
  IoResult<void> expected;
  if (!parsed) {
    expected = std::unexpected(parsed.error());
  } else if (!accepted) {
    expected = std::unexpected(IoError::custom(ErrorKind::InvalidData, "unexpected hello reply"));
  }
  require(greeted == expected, "greeting outcome",
          "expected " + describe(expected) + ", got " + describe(greeted));
  require(pipe.out.data() == testing::frame_bytes(hello_request(ORIGIN)),
          "the greeting goes out once, whole, before the reply is read");
  // Framing adds four bytes to the text, so an empty reply still consumes four. The count must
  // hold for refused replies too.
  require(pipe.in.consumed() == text.size() + 4,
          "the reply frame is read to its end and no further");
  return 0;
}
