#include "ctl/manifest_json.h"

#include <optional>
#include <string>

#include "base/ascii.h"

namespace tarnwick {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view BLANKS = " \t\r\n";
// Chromium's reader refuses a 200th level: 198 nested lists inside the manifest's object parse,
// 199 do not. Firefox's reader takes deeper text, but its schema refuses every manifest nested
// deeper than its allowed list; the same bound keeps that reading finite.
constexpr int MANIFEST_MAX_DEPTH = 199;

// What a reader takes beyond strict JSON.
struct Leniency {
  bool comments = false;
  bool raw_line_breaks = false;  // inside strings
  bool x_escapes = false;        // \xHH inside strings
  bool trailing_commas = false;  // a comma after a value, before a closing bracket or brace
  bool lone_surrogates = false;  // a \uD800-\uDFFF escape without its other half
};

constexpr Leniency CHROMIUM_MANIFEST{.comments = true, .raw_line_breaks = true, .x_escapes = true};
constexpr Leniency FIREFOX_MANIFEST{.lone_surrogates = true};
constexpr Leniency POLICY_STRING{.trailing_commas = true};

// The UTF-16 unit of the \uXXXX escape that `text` starts with.
std::optional<unsigned> escaped_unit(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("\\u")) return std::nullopt;
  unsigned unit = 0;
  for (const char c : text.substr(2, 4)) {
    if (!is_hex_digit(c)) return std::nullopt;
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xD800 && *unit <= 0xDBFF;
}
bool is_low_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
}

std::unexpected<IoError> refused(std::string message) {
  return std::unexpected(IoError::custom(ErrorKind::InvalidData, std::move(message)));
}

// The text written so far ends in a value, not in an opening bracket or brace, or a comma.
bool follows_a_value(std::string_view written) {
  const auto last = written.find_last_not_of(BLANKS);
  return last != std::string_view::npos && written[last] != '[' && written[last] != '{' &&
         written[last] != ',';
}

// Only white space stands before the next closing bracket or brace.
bool closes_next(std::string_view rest) {
  const auto next = rest.find_first_not_of(BLANKS);
  return next != std::string_view::npos && (rest[next] == ']' || rest[next] == '}');
}

// Rewrites what `allowed` takes into strict JSON: comments become blanks, raw line breaks in
// strings become escapes, \xHH becomes \u00HH, a trailing comma goes, a lone surrogate escape
// becomes \uFFFD. Everything else is left to the strict reader, which refuses it by the same
// rules for every reader.
IoResult<std::string> to_strict_json(std::string_view text, const Leniency& allowed) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool has_next = i + 1 < text.size();
    if (in_string) {
      if (c == '"') {
        in_string = false;
        out.push_back(c);
      } else if ((c == '\n' || c == '\r') && allowed.raw_line_breaks) {
        out += c == '\n' ? "\\n" : "\\r";
      } else if (c == '\\' && has_next && text[i + 1] == 'x' && allowed.x_escapes) {
        if (i + 3 >= text.size() || !is_hex_digit(text[i + 2]) || !is_hex_digit(text[i + 3])) {
          return refused("a \\x escape needs two hexadecimal digits, at byte " +
                         std::to_string(i + 1));
        }
        out += "\\u00";
        out += text.substr(i + 2, 2);
        i += 3;
      } else if (const auto unit = escaped_unit(text.substr(i));
                 allowed.lone_surrogates && (is_high_surrogate(unit) || is_low_surrogate(unit))) {
        if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text.substr(i + 6)))) {
          out += text.substr(i, 12);
          i += 11;
        } else {
          out += "\\ufffd";
          i += 5;
        }
      } else if (c == '\\' && has_next) {
        out.push_back(c);
        out.push_back(text[++i]);
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && has_next && text[i + 1] == '/' && allowed.comments) {
      while (i < text.size() && text[i] != '\n') {
        out.push_back(' ');
        ++i;
      }
      if (i < text.size()) out.push_back('\n');
    } else if (c == '/' && has_next && text[i + 1] == '*' && allowed.comments) {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        return refused("a comment that starts at byte " + std::to_string(i + 1) + " does not end");
      }
      for (; i < end + 2; ++i) out.push_back(text[i] == '\n' ? '\n' : ' ');
      --i;
    } else if (c == ',' && allowed.trailing_commas && follows_a_value(out) &&
               closes_next(text.substr(i + 1))) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

IoResult<JsonValue> parse_lenient(std::string_view text, const Leniency& allowed,
                                  int max_depth = MAX_JSON_DEPTH) {
  IoResult<std::string> strict = to_strict_json(text, allowed);
  if (!strict) return std::unexpected(std::move(strict.error()));
  IoResult<JsonValue> parsed = parse_json(*strict, max_depth);
  if (parsed) return parsed;
  // The strict reader's text starts with the name of its exception: "[json.exception.parse_
  // error.101] parse error at line 1, column 3: ...". A person reads from the position on.
  std::string_view fault = parsed.error().message();
  constexpr std::string_view POSITION = "parse error at ";
  if (const auto at = fault.find(POSITION);
      fault.starts_with("[json.exception.") && at != fault.npos) {
    fault.remove_prefix(at + POSITION.size());
  }
  return refused(std::string(fault));
}

}  // namespace

IoResult<JsonValue> parse_chromium_json(std::string_view text) {
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  return parse_lenient(text, CHROMIUM_MANIFEST, MANIFEST_MAX_DEPTH);
}

IoResult<JsonValue> parse_firefox_json(std::string_view text) {
  // Its UTF-8 decoding drops one mark; the strict reader refuses a second.
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  return parse_lenient(text, FIREFOX_MANIFEST, MANIFEST_MAX_DEPTH);
}

IoResult<JsonValue> parse_policy_json(std::string_view text) {
  return parse_lenient(text, POLICY_STRING);
}

}  // namespace tarnwick
