// The quoted texts of the error report: reading the quoted form back gives the text, each
// byte of ill-formed UTF-8 as \u{fffd}; the escapes required for quotes, backslashes and
// control characters are there and printable characters stay raw; the report line holds
// exactly one line feed, at its end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "fuzz/fuzz_check.h"
#include "support/fake_streams.h"

namespace tarnwick::fuzz {
namespace {

// One decoded character of the input. The flag keeps a byte replaced by U+FFFD apart from a U+FFFD
// that was really in the text (EF BF BD): the first must be written as a hex escape, the second
// has no required form.
struct Character {
  char32_t code_point;
  bool from_ill_formed_byte;
};

// The text as characters; a byte that starts no well-formed sequence is one U+FFFD.
std::vector<Character> characters_of(std::string_view text) {
  std::vector<Character> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    // substr clips at the end of the text, so a sequence cut short fails the validity check too.
    // Only one byte is skipped then: E2 82 at the end of the text gives two U+FFFD, not one.
    if (length == 0 || !is_valid_utf8(text.substr(i, length)) || text.size() - i < length) {
      out.push_back({0xFFFD, true});
      ++i;
      continue;
    }
    // The shift leaves the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2,
    // 3 and 4. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out.push_back({c, false});
    i += length;
  }
  return out;
}

enum class Written : std::uint8_t { raw, short_escape, hex_escape };

struct Token {
  char32_t code_point;
  Written written;
};

// Reads a quoted text back; nullopt when it is not in the quoted form.
std::optional<std::vector<Token>> read_quoted(std::string_view quoted) {
  // The size test comes first so that a lone quote is not taken as both the opening and the
  // closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < inner.size()) {
    if (inner[i] == '"') return std::nullopt;
    if (inner[i] != '\\') {
      // Four bytes hold the longest sequence. The cut may split a later character, but only the
      // first one is used.
      const std::vector<Character> next = characters_of(inner.substr(i, 4));
      if (next.empty() || next[0].from_ill_formed_byte) return std::nullopt;
      out.push_back({next[0].code_point, Written::raw});
      // The code point gives back the number of bytes read, since well-formed UTF-8 has one length
      // for each range.
      i += next[0].code_point < 0x80      ? 1
           : next[0].code_point < 0x800   ? 2
           : next[0].code_point < 0x10000 ? 3
                                          : 4;
      continue;
    }
    // A backslash in last place would escape the closing quote, so the text was never properly
    // closed.
    if (i + 1 == inner.size()) return std::nullopt;
    const char kind = inner[i + 1];
    static constexpr std::string_view SHORT = "\"\\nrt0";
    // Runs parallel to SHORT: the position of the letter found there picks the value here, so both
    // must keep the same order.
    static constexpr char32_t SHORT_VALUES[] = {U'"', U'\\', U'\n', U'\r', U'\t', U'\0'};
    if (const auto at = SHORT.find(kind); at != std::string_view::npos) {
      out.push_back({SHORT_VALUES[at], Written::short_escape});
      i += 2;
      continue;
    }
    if (kind != 'u' || i + 2 >= inner.size() || inner[i + 2] != '{') return std::nullopt;
    const std::size_t close = inner.find('}', i + 3);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view digits = inner.substr(i + 3, close - i - 3);
    // With no leading zero a code point has one hex spelling, and U+0000 can come only from the
    // short escape. Six digits at most keep the sum within 24 bits.
    if (digits.empty() || digits.size() > 6 || digits[0] == '0') return std::nullopt;
    char32_t c = 0;
    for (const char d : digits) {
      if (d >= '0' && d <= '9') {
        c = c * 16 + static_cast<char32_t>(d - '0');
      } else if (d >= 'a' && d <= 'f') {
        c = c * 16 + static_cast<char32_t>(d - 'a' + 10);
      } else {
        return std::nullopt;  // lowercase only
      }
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back({c, Written::hex_escape});
    i = close + 1;
  }
  return out;
}

bool in(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last;
}

// What the report requires of a character, when it requires anything.
std::optional<Written> required_form(char32_t c) {
  if (c == U'"' || c == U'\\' || c == U'\n' || c == U'\r' || c == U'\t' || c == U'\0') {
    return Written::short_escape;
  }
  if (c < 0x20 || in(c, 0x7F, 0x9F)) return Written::hex_escape;  // control characters
  if (c < 0x7F) return Written::raw;
  // Combining marks and format characters, a sample of each block.
  if (in(c, 0x300, 0x36F) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20F0) ||
      in(c, 0xFE20, 0xFE2F) || c == 0xAD || in(c, 0x200B, 0x200F) || in(c, 0x2028, 0x202E) ||
      in(c, 0x2060, 0x2064) || c == 0xFEFF || in(c, 0xE0001, 0xE0001)) {
    return Written::hex_escape;
  }
  // Letters and symbols that print.
  if (in(c, 0xC0, 0x24F) || in(c, 0x4E00, 0x9FFF) || in(c, 0x1F600, 0x1F64F)) return Written::raw;
  return std::nullopt;
}

// Cuts the end only, and leaves a vertical tab in place: "denied.\r\n" becomes "denied.".
std::string_view trim_reference(std::string_view text) {
  while (!text.empty() &&
         std::string_view(" \t\n\f\r").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// The fuzz text as the system's text for every code.
class SystemText final : public SystemMessages {
 public:
  // Keeps a view, not a copy, so the text must outlive this object.
  explicit SystemText(std::string_view text) : text_(text) {}
  std::string os_message(std::uint32_t) override { return std::string(text_); }

 private:
  std::string_view text_;
};

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = quote_text(text);
  require(is_valid_utf8(quoted), "the quoted text is well-formed UTF-8", testing::hex(quoted));
  const auto tokens = read_quoted(quoted);
  require(tokens.has_value(), "the quoted text does not read back", quoted);
  const std::vector<Character> expected = characters_of(text);
  // Equal counts must be settled before the loop, which uses one index for both lists.
  require(tokens->size() == expected.size(), "one quoted character per character of the text",
          testing::hex(text) + " -> " + quoted);

  std::map<char32_t, Written> form_of;  // a character is written the same way every time
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Token& token = (*tokens)[k];
    const Character& character = expected[k];
    require(token.code_point == character.code_point, "the quoted text reads back to another text",
            testing::hex(text) + " -> " + quoted);
    // Skipping the rest keeps replaced bytes out of form_of, where their hex escape would clash
    // with a real U+FFFD written raw.
    if (character.from_ill_formed_byte) {
      require(token.written == Written::hex_escape, "an ill-formed byte is not \\u{fffd}", quoted);
      continue;
    }
    if (const auto required = required_form(character.code_point)) {
      require(token.written == *required, "character written in the wrong form",
              "U+" + std::to_string(static_cast<std::uint32_t>(character.code_point)) + " in " +
                  quoted);
    }
    // emplace leaves an existing entry alone, so each later use is compared with the form seen
    // first.
    const auto [entry, inserted] = form_of.emplace(character.code_point, token.written);
    require(inserted || entry->second == token.written, "one character written two ways", quoted);
  }

  SystemText system_text(text);
  // The same text reaches the report two ways: as the error's own message here, and through
  // os_message for the system error below.
  const std::string custom_line =
      report_line(IoError::custom(ErrorKind::InvalidData, std::string(text)), system_text);
  const std::string os_line = report_line(IoError::from_os(5), system_text);
  for (const std::string& line : {custom_line, os_line}) {
    // find gives the first line feed, so finding it at the last index rules out an earlier one.
    require(line.find('\n') == line.size() - 1 && line.find('\r') == std::string::npos,
            "the report line holds one line feed, at its end, and no carriage return", line);
  }
  // The expected line calls quote_text itself, so this pins the fixed wording and the trimming;
  // the quoting is tested by the loop above.
  require(os_line == "Error: Os { code: 5, kind: PermissionDenied, message: " +
                         quote_text(trim_reference(text)) + " }\n",
          "system text trimmed of trailing ASCII white space", os_line);
  return 0;
}
