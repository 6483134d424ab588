// Command-line splitting against a one-pass reference of the Windows rules, a round trip of
// the arguments through the usual quoting, and caller_origin on what the split gives.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "fuzz/fuzz_check.h"
#include "host/command_line.h"

namespace tarnwick::fuzz {
namespace {

bool is_blank(char16_t c) {
  return c == u' ' || c == u'\t';
}

// One character at a time, with a count of pending backslashes: they are resolved by the
// character that ends the run.
std::vector<std::u16string> reference_split(std::u16string_view line) {
  // The program name takes parts[0] even when the line is empty, so once the two splits compare
  // equal, parts.size() - 1 cannot wrap and parts.begin() + 1 is a valid iterator.
  std::vector<std::u16string> parts(1);
  std::size_t i = 0;
  bool quoted = false;
  // In the program name a backslash is an ordinary character and a quote just toggles, so "a b"\c
  // d gives a b\c. The loop leaves i on the blank that ended the name.
  for (; i < line.size() && (quoted || !is_blank(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      parts[0] += line[i];
    }
  }

  std::u16string current;
  bool in_argument = false;
  std::size_t backslashes = 0;
  quoted = false;
  for (; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'\\') {
      ++backslashes;
      in_argument = true;
      continue;
    }
    if (c == u'"') {
      // Three backslashes and a quote give one backslash and a literal quote; two give one
      // backslash and a quote that switches quoting.
      current.append(backslashes / 2, u'\\');
      const bool escaped = backslashes % 2 == 1;
      backslashes = 0;
      // Set even when nothing was appended, so that "" yields an empty argument instead of
      // vanishing.
      in_argument = true;
      if (escaped) {
        current += u'"';
      } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        current += u'"';
        ++i;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    // A run not ended by a quote is literal. It goes in before the blank test, or an argument
    // ending in a backslash would lose it.
    current.append(backslashes, u'\\');
    backslashes = 0;
    if (is_blank(c) && !quoted) {
      if (in_argument) parts.push_back(std::move(current));
      current.clear();
      in_argument = false;
      continue;
    }
    current += c;
    in_argument = true;
  }
  current.append(backslashes, u'\\');
  if (in_argument) parts.push_back(std::move(current));
  return parts;
}

// The usual way to quote one argument so that the Windows rules give it back unchanged.
std::u16string quote_argument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // The splitter halves the run, so n backslashes and a quote need 2n + 1: one backslash
      // becomes three, which read back as one plus an escaped quote.
      out.append(2 * backslashes + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled because the closing quote follows; an odd run there would escape it and leave the
  // argument open.
  out.append(2 * backslashes, u'\\');
  out += u'"';
  return out;
}

std::string reference_origin(std::span<const std::string> arguments) {
  if (arguments.empty()) return "";
  if (arguments[0].size() >= 19 && arguments[0].compare(0, 19, "chrome-extension://") == 0) {
    return arguments[0];
  }
  // The second argument counts just when the first lacks the prefix. A single leading dash is
  // still taken as an origin; two dashes or an empty text give none.
  if (arguments.size() < 2) return "";
  const std::string& second = arguments[1];
  if (second.empty() || (second.size() >= 2 && second[0] == '-' && second[1] == '-')) return "";
  return second;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::u16string line =
      utf16_from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::vector<std::u16string> parts = split_command_line(line);
  require(parts == reference_split(line), "split_command_line differs from the reference",
          utf16_to_utf8_lossy(line));

  // The quoting does not suit the program name, where backslashes escape nothing, so a fixed name
  // stands in and the comparison starts at index 1.
  std::u16string requoted = u"host.exe";
  for (std::size_t k = 1; k < parts.size(); ++k) requoted += u" " + quote_argument(parts[k]);
  const std::vector<std::u16string> again = split_command_line(requoted);
  require(
      again.size() == parts.size() && std::equal(parts.begin() + 1, parts.end(), again.begin() + 1),
      "quoted arguments do not split back to themselves", utf16_to_utf8_lossy(requoted));

  const std::vector<std::string> arguments = command_line_arguments(line);
  require(arguments.size() == parts.size() - 1, "one text per argument");
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    require(arguments[k] == utf16_to_utf8_lossy(parts[k + 1]), "argument text");
    require(is_valid_utf8(arguments[k]), "arguments are well-formed UTF-8");
  }

  const std::string origin = caller_origin(arguments);
  require(origin == reference_origin(arguments), "caller_origin differs from the rules",
          "got " + origin);
  if (arguments.size() > 2) {
    require(caller_origin(std::span(arguments).first(2)) == origin,
            "arguments after the second change the origin");
  }
  return 0;
}
