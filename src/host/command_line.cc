/*
 * Splits a Windows command line and finds in its arguments who started the host.
 * split_command_line puts the program name first, command_line_arguments drops it and converts the
 * rest to UTF-8, and caller_origin reads that list by position.
 */
#include "host/command_line.h"

#include "base/utf16.h"

namespace tarnwick {

namespace {

bool is_blank(char16_t c) {
  return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> parts;
  std::size_t i = 0;

  // The program name: quotes toggle quoting and are dropped, backslashes are literal.
  std::u16string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  parts.push_back(std::move(program));

  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;

    std::u16string argument;
    quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == u'\\') ++backslashes, ++i;
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote toggles.
        if (i < line.size() && line[i] == u'"') {
          argument.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
          // An even run leaves the quote to toggle quoting below.
        } else {
          argument.append(backslashes, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        // Inside quotes, a doubled quote is one literal quote and quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      argument.push_back(line[i]);
      ++i;
    }
    // Added even when empty, so a bare "" counts as an argument.
    parts.push_back(std::move(argument));
  }
  return parts;
}

std::vector<std::string> command_line_arguments(std::u16string_view command_line) {
  const auto parts = split_command_line(command_line);
  std::vector<std::string> arguments;
  // The program name is present even for an empty line, so the subtraction cannot wrap.
  arguments.reserve(parts.size() - 1);
  for (std::size_t k = 1; k < parts.size(); ++k) arguments.push_back(utf16_to_utf8_lossy(parts[k]));
  return arguments;
}

std::string caller_origin(std::span<const std::string> arguments) {
  if (arguments.empty()) return {};
  if (arguments[0].starts_with(CHROME_ORIGIN_PREFIX)) return arguments[0];
  // A lone argument without the prefix names no caller.
  if (arguments.size() == 1) return {};
  const std::string& second = arguments[1];
  if (second.empty() || second.starts_with("--")) return {};
  return second;
}

}  // namespace tarnwick
