// Command-line splitting against a one-pass reference of the Windows rules; the product's own
// quoting split back by the product's splitter; and the caller origin held to what the
// browsers pass: Chrome's origin first, Firefox's add-on ID after the manifest path, never a
// switch.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/origin_scheme.h"
#include "base/utf16.h"
#include "fuzz/fuzz_check.h"
#include "host/caller_origin.h"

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

bool is_chrome_origin(const std::string& argument) {
  return argument.starts_with(CHROME_EXTENSION_SCHEME);
}

bool is_switch(const std::string& argument) {
  return argument.starts_with("--");
}

// The origin rules as properties of what the browsers pass, each on its own.
void check_origin(const std::vector<std::string>& arguments) {
  const std::string origin = caller_origin(arguments);
  require(!is_switch(origin), "a switch taken as the origin", origin);
  if (arguments.size() > 2) {
    require(caller_origin(std::span(arguments).first(2)) == origin,
            "arguments after the second change the origin");
  }
  if (!arguments.empty() && is_chrome_origin(arguments[0])) {
    require(origin == arguments[0], "Chrome's origin, passed first, is not the caller", origin);
    return;
  }
  // Firefox passes the manifest path first: its text never matters.
  if (!arguments.empty()) {
    std::vector<std::string> other_path = arguments;
    other_path[0] = "C:\\hosts\\other.json";
    require(caller_origin(other_path) == origin, "the manifest path changes the origin", origin);
  }
  const bool add_on_id = arguments.size() > 1 && !arguments[1].empty() && !is_switch(arguments[1]);
  require(origin == (add_on_id ? arguments[1] : std::string()),
          "the add-on ID after the manifest path is not the caller", origin);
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

  // Every argument, quoted by the product as the launchers quote them, splits back to itself;
  // so does the program name, which holds no quote, unless it ends in a backslash (no file
  // path does).
  const bool program_round_trips = parts[0].empty() || parts[0].back() != u'\\';
  std::u16string requoted = program_round_trips ? quote_argument(parts[0]) : u"host.exe";
  for (std::size_t k = 1; k < parts.size(); ++k) requoted += u" " + quote_argument(parts[k]);
  const std::vector<std::u16string> again = split_command_line(requoted);
  require(again.size() == parts.size() &&
              std::equal(parts.begin() + 1, parts.end(), again.begin() + 1) &&
              (!program_round_trips || again[0] == parts[0]),
          "quoted arguments do not split back to themselves", utf16_to_utf8_lossy(requoted));

  const std::vector<std::string> arguments = command_line_arguments(line);
  require(arguments.size() == parts.size() - 1, "one text per argument");
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    require(arguments[k] == utf16_to_utf8_lossy(parts[k + 1]), "argument text");
    require(is_valid_utf8(arguments[k]), "arguments are well-formed UTF-8");
  }

  check_origin(arguments);
  return 0;
}
