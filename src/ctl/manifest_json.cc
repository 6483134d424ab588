#include "ctl/manifest_json.h"

#include <string>

namespace tarnwick {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::unexpected<IoError> refused(std::string message) {
  return std::unexpected(IoError::custom(ErrorKind::InvalidData, std::move(message)));
}

// Rewrites Chromium's extensions into strict JSON: comments become blanks, raw line breaks in
// strings become escapes and \xHH becomes \u00HH. What is left for the strict reader to refuse
// (a trailing comma, a bad escape) is refused by the same rules in both.
IoResult<std::string> to_strict_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        out.push_back(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
        if (i + 3 >= text.size() || !is_hex_digit(text[i + 2]) || !is_hex_digit(text[i + 3])) {
          return refused("a \\x escape needs two hexadecimal digits, at byte " +
                         std::to_string(i + 1));
        }
        out += "\\u00";
        out += text.substr(i + 2, 2);
        i += 3;
      } else if (c == '\\' && i + 1 < text.size()) {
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
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') {
        out.push_back(' ');
        ++i;
      }
      if (i < text.size()) out.push_back('\n');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        return refused("a comment that starts at byte " + std::to_string(i + 1) + " does not end");
      }
      for (; i < end + 2; ++i) out.push_back(text[i] == '\n' ? '\n' : ' ');
      --i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Drops each comma that follows a value and that only white space parts from the closing
// bracket or brace after it.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(c);
        out.push_back(text[++i]);
        continue;
      }
      if (c == '"') in_string = false;
      out.push_back(c);
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      const auto next = text.find_first_not_of(" \t\r\n", i + 1);
      const auto last = out.find_last_not_of(" \t\r\n");
      const bool after_value =
          last != std::string::npos && out[last] != '[' && out[last] != '{' && out[last] != ',';
      if (after_value && next != std::string_view::npos &&
          (text[next] == ']' || text[next] == '}')) {
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

IoResult<JsonValue> parse_chromium_json(std::string_view text) {
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  IoResult<std::string> strict = to_strict_json(text);
  if (!strict) return std::unexpected(std::move(strict.error()));
  return parse_json(*strict);
}

IoResult<JsonValue> parse_firefox_json(std::string_view text) {
  if (text.starts_with(UTF8_BOM)) {
    return refused("the file starts with a UTF-8 byte-order mark, which Firefox's reader refuses");
  }
  return parse_json(text);
}

IoResult<JsonValue> parse_policy_json(std::string_view text) {
  return parse_json(without_trailing_commas(text));
}

}  // namespace tarnwick
