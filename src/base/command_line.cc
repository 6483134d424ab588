/*
 * Splits a UTF-16 command line into arguments and, the other way round, quotes one argument so
 * that the split restores it. The split moves one index along the line, first over the program
 * name and then over each argument, and conversion to UTF-8 comes after it. Both directions rest
 * on one rule: in an argument, backslashes are special only in a run that ends at a quote.
 */
#include "base/command_line.h"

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
        if (i < line.size() && line[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash, and the quote toggles.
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
        // Inside quotes a doubled quote is one literal quote and quoting goes on: "a""b" gives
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
    parts.push_back(std::move(argument));
  }
  return parts;
}

std::vector<std::string> command_line_arguments(std::u16string_view command_line) {
  const auto parts = split_command_line(command_line);
  std::vector<std::string> arguments;
  // The split returns a program name even for an empty line, so this can't wrap below zero.
  arguments.reserve(parts.size() - 1);
  for (std::size_t k = 1; k < parts.size(); ++k) arguments.push_back(utf16_to_utf8_lossy(parts[k]));
  return arguments;
}

std::u16string quote_argument(std::u16string_view argument) {
  // An empty argument must be quoted, or the split would skip it.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows this run, so it is doubled to stay literal.
  out.append(2 * backslashes, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace tarnwick
