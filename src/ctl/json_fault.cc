#include "ctl/json_fault.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf16.h"

namespace tarnwick {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}

// "'x'", or a name for a character that does not show.
std::string shown(char c) {
  switch (c) {
    case '\t':
      return "a tab";
    case '\n':
    case '\r':
      return "a line break";
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x20) return "a control character";
  return "'" + std::string(1, c) + "'";
}

// The UTF-16 unit of the \uXXXX escape that `text` starts with.
std::optional<unsigned> escaped_unit(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("\\u")) return std::nullopt;
  unsigned unit = 0;
  for (const char c : text.substr(2, 4)) {
    if (!is_hex_digit(c)) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// A fault at a byte offset of the text; its line and column are worked out at the end.
struct Placed {
  std::size_t offset;
  std::string what;
};

// Records where the reader gave up; nothing is built.
class FaultFinder final : public nlohmann::json_sax<JsonValue> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }

  // The number of bytes the reader had taken when it gave up.
  [[nodiscard]] std::optional<std::size_t> position() const { return position_; }

 private:
  std::optional<std::size_t> position_;
};

// The text with what the dialect takes beyond strict JSON turned into strict JSON of the same
// length, so that an offset means the same in both: comments and a byte-order mark become
// blanks, a raw line break in a string a blank, \xHH the escape \\ and two digits.
std::variant<std::string, Placed> strict_copy(std::string_view text, const JsonDialect& dialect) {
  std::string out(text);
  std::size_t i = 0;
  if (dialect.byte_order_mark && out.starts_with(UTF8_BOM)) {
    out.replace(0, UTF8_BOM.size(), UTF8_BOM.size(), ' ');
    i = UTF8_BOM.size();
  }
  bool in_string = false;
  for (; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if ((c == '\n' || c == '\r') && dialect.raw_line_breaks) {
        out[i] = ' ';
      } else if (c == '\\' && next == 'x' && dialect.x_escapes) {
        if (i + 3 >= out.size() || !is_hex_digit(out[i + 2]) || !is_hex_digit(out[i + 3])) {
          return Placed{i, "a \\x escape needs two hexadecimal digits after it"};
        }
        out[i + 1] = '\\';
        i += 3;
      } else if (const auto unit = escaped_unit(std::string_view(out).substr(i));
                 dialect.lone_surrogates && unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        const auto next = escaped_unit(std::string_view(out).substr(i + 6));
        if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
          i += 11;  // a pair, which strict JSON takes
        } else {
          out.replace(i, 6, "\\ufffd");
          i += 5;
        }
      } else if (c == '\\') {
        ++i;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' && next == '/' && dialect.comments) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && next == '*' && dialect.comments) {
      const auto end = out.find("*/", i + 2);
      if (end == std::string::npos) {
        return Placed{i, "a comment that starts here does not end: its \"*/\" is missing"};
      }
      for (; i < end + 2; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    }
  }
  return out;
}

// What the text holds before the offset: the open brackets and braces, and the string the
// offset is inside, if any.
struct Context {
  std::vector<std::size_t> open;  // offsets of the '{' and '[' not yet closed
  std::optional<std::size_t> string_start;
};

Context context_before(std::string_view strict, std::size_t offset) {
  Context context;
  for (std::size_t i = 0; i < offset && i < strict.size(); ++i) {
    const char c = strict[i];
    if (context.string_start) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        context.string_start.reset();
      }
    } else if (c == '"') {
      context.string_start = i;
    } else if (c == '{' || c == '[') {
      context.open.push_back(i);
    } else if ((c == '}' || c == ']') && !context.open.empty()) {
      context.open.pop_back();
    }
  }
  return context;
}

std::optional<std::size_t> last_non_blank(std::string_view strict, std::size_t before) {
  for (std::size_t i = before; i > 0; --i) {
    if (!is_blank(strict[i - 1])) return i - 1;
  }
  return std::nullopt;
}

// A number, true, false or null.
bool is_value_word(std::string_view word) {
  if (word == "true" || word == "false" || word == "null") return true;
  const JsonValue number = JsonValue::parse(word, nullptr, /*allow_exceptions=*/false);
  return number.is_number();
}

bool ends_a_value(char c) {
  return c == '"' || c == '}' || c == ']' || is_word(c);
}

bool starts_a_value(char c) {
  return c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// A fault inside a string: what the reader met at the offset.
Placed string_fault(std::string_view strict, std::size_t string_start, std::size_t at) {
  if (at >= strict.size()) {
    return {string_start, "this string never ends: its closing quote is missing"};
  }
  const char c = strict[at];
  if (c == '\n' || c == '\r') {
    return {string_start, "this string does not end on its line: its closing quote is missing"};
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    return {at, shown(c) + " inside a string, which JSON allows only as an escape such as \\t"};
  }
  // Well-formed UTF-8 was made sure of first, and a quote ends the string: what is left is an
  // escape the reader does not know, stopped at some character after its backslash.
  const std::size_t backslash = at > 0 ? strict.rfind('\\', at - 1) : std::string_view::npos;
  if (backslash == std::string_view::npos || backslash < string_start) {
    return {at, "the string holds " + shown(c) + ", which JSON does not allow there"};
  }
  if (strict[backslash + 1] == 'u') {
    return {backslash, "\\u needs four hexadecimal digits after it"};
  }
  return {backslash,
          "a backslash that starts no escape JSON knows: each \\ of a Windows path is written "
          "\\\\ in JSON"};
}

// What the reader met at the offset, outside any string.
Placed token_fault(std::string_view strict, const Context& context, std::size_t at) {
  if (at >= strict.size()) {
    if (context.open.empty()) return {at, "the file holds no JSON document"};
    const std::size_t open = context.open.back();
    return {open, "this " + shown(strict[open]) + " is never closed: the text ends first"};
  }
  // A word the reader did not know is reported where it starts; the reader stops inside it or
  // on the character after it. After a word it knows, it stopped on what follows.
  std::size_t start = at;
  while (start > 0 && is_word(strict[start - 1])) --start;
  if (!is_word(strict[at]) && is_value_word(strict.substr(start, at - start))) start = at;
  const char c = strict[start];
  const auto before = last_non_blank(strict, start);
  const char previous = before ? strict[*before] : '\0';
  const bool in_object = !context.open.empty() && strict[context.open.back()] == '{';

  if ((c == ']' || c == '}') && previous == ',') {
    return {*before, "a comma before '" + std::string(1, c) + "': JSON allows none there"};
  }
  if (c == '/' && at + 1 < strict.size() && (strict[at + 1] == '/' || strict[at + 1] == '*')) {
    return {at, "a comment, which strict JSON does not allow"};
  }
  if (c == '\'') return {at, "a single quote: JSON writes names and strings in double quotes"};
  if (context.open.empty() && before) {
    return {start, "more text after the end of the JSON document"};
  }
  if (starts_a_value(c) && before && ends_a_value(previous)) {
    return {start, "a comma is missing before this"};
  }
  if (is_word(c)) {
    std::size_t end = start;
    while (end < strict.size() && is_word(strict[end])) ++end;
    const std::string word(strict.substr(start, end - start));
    if (in_object && (previous == '{' || previous == ',')) {
      return {start, "the name " + word + " is not in double quotes"};
    }
    return {start, word + " is not a JSON value: a text must be in double quotes"};
  }
  if ((c == '}' || c == ']') && !context.open.empty()) {
    const char open = strict[context.open.back()];
    if ((open == '{') != (c == '}')) {
      return {start, shown(c) + " where a " + (open == '{' ? "'}'" : "']'") + " must close the " +
                         shown(open) + " before it"};
    }
  }
  return {start, shown(c) + " cannot stand here"};
}

// Line and column of the offset in the text as a person sees it: characters, not bytes; a
// byte-order mark takes no column.
JsonFault placed_in(std::string_view text, const Placed& placed) {
  JsonFault fault{1, 1, placed.what};
  const std::size_t first = text.starts_with(UTF8_BOM) ? UTF8_BOM.size() : 0;
  for (std::size_t i = first; i < placed.offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++fault.line;
      fault.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++fault.column;
    }
  }
  return fault;
}

// The first byte that is not part of well-formed UTF-8, or nullopt.
std::optional<std::size_t> first_non_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8_front(text.substr(i)).length;
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::optional<JsonFault> encoding_fault(std::string_view text, const JsonDialect& dialect) {
  const bool utf16_mark = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
  // An ASCII character and a NUL: UTF-16 without a mark.
  const bool utf16_shape = text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0');
  if (utf16_mark || utf16_shape) {
    return JsonFault{0, 0,
                     "the file is saved as UTF-16 (what Notepad calls \"Unicode\"); browsers read "
                     "a manifest as UTF-8 only"};
  }
  if (text.starts_with(UTF8_BOM) && !dialect.byte_order_mark) {
    return JsonFault{1, 1,
                     "the file starts with a UTF-8 byte-order mark, which this reader refuses"};
  }
  return std::nullopt;
}

// A NUL or a byte that is not UTF-8 where the reader reads: what it takes for a comment is
// blanks in `strict` already.
std::optional<JsonFault> character_fault(std::string_view text, std::string_view strict) {
  if (const auto nul = strict.find('\0'); nul != std::string_view::npos) {
    return placed_in(text, {nul, "a NUL character, which JSON does not allow"});
  }
  if (const auto bad = first_non_utf8(strict)) {
    return placed_in(text, {*bad,
                            "a byte that is not UTF-8: the file was saved in another encoding "
                            "(such as Windows-1252); browsers read a manifest as UTF-8 only"});
  }
  return std::nullopt;
}

bool takes(IoResult<JsonValue> (*parse)(std::string_view), std::string_view text) {
  return parse(text).has_value();
}

}  // namespace

JsonDialect dialect_of(IoResult<JsonValue> (*parse)(std::string_view text)) {
  return JsonDialect{
      .byte_order_mark = takes(parse, "\xEF\xBB\xBF{}"),
      .comments = takes(parse, "/* a */ {} // b"),
      .raw_line_breaks = takes(parse, "[\"a\nb\"]"),
      .x_escapes = takes(parse, "[\"\\x41\"]"),
      .lone_surrogates = takes(parse, "[\"\\ud800\"]"),
  };
}

std::optional<JsonFault> find_json_fault(std::string_view text, const JsonDialect& dialect) {
  if (auto fault = encoding_fault(text, dialect)) return fault;
  auto copy = strict_copy(text, dialect);
  if (auto* placed = std::get_if<Placed>(&copy)) return placed_in(text, *placed);
  const std::string& strict = std::get<std::string>(copy);
  if (auto fault = character_fault(text, strict)) return fault;

  FaultFinder finder;
  (void)JsonValue::sax_parse(strict.begin(), strict.end(), &finder, JsonValue::input_format_t::json,
                             /*strict=*/true);
  const auto position = finder.position();
  if (!position) return std::nullopt;
  // The reader counts the bytes it took, the offending one included.
  const std::size_t at = std::min(*position > 0 ? *position - 1 : 0, strict.size());
  const Context context = context_before(strict, at);
  const bool string_complete = at < strict.size() && strict[at] == '"';
  if (context.string_start && !string_complete) {
    return placed_in(text, string_fault(strict, *context.string_start, at));
  }
  // A whole string the reader did not expect: it stopped at its closing quote.
  const std::size_t token_at = context.string_start && string_complete ? *context.string_start : at;
  return placed_in(text, token_fault(strict, context_before(strict, token_at), token_at));
}

std::string json_fault_text(const JsonFault& fault) {
  if (fault.line == 0) return fault.what;
  return "line " + std::to_string(fault.line) + ", column " + std::to_string(fault.column) + ": " +
         fault.what;
}

}  // namespace tarnwick
