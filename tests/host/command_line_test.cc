/*
 * Checks how a Windows command line in UTF-16 becomes a list of UTF-8 arguments, and which
 * argument is taken as the caller's origin. The tables pair an input with the exact expected
 * output, so a new rule is pinned by adding a row. Splitting keeps the program name as the first
 * part, while the argument list used for the origin leaves it out.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include "base/utf16.h"

namespace tarnwick {
namespace {

std::vector<std::string> split_utf8(std::u16string_view line) {
  std::vector<std::string> out;
  for (const auto& part : split_command_line(line)) out.push_back(utf16_to_utf8_lossy(part));
  return out;
}

TEST(SplitCommandLine, WindowsQuotingRules) {
  struct Case {
    std::u16string line;
    std::vector<std::string> parts;  // program name first
  };
  // The program name has its own rule: a backslash there is literal even before a quote, and
  // quotes only group. In later arguments, backslashes count in pairs only before a quote, so
  // three of them and a quote give one backslash and a literal quote, while a\\b keeps both.
  const Case cases[] = {
      {u"", {""}},
      {u"host.exe", {"host.exe"}},
      {u"host.exe   a\tb  ", {"host.exe", "a", "b"}},
      {u"\"C:\\Program Files\\host.exe\" x", {"C:\\Program Files\\host.exe", "x"}},
      {u"C:\\dir\\\"q\"\\host.exe x", {"C:\\dir\\q\\host.exe", "x"}},
      {u"h \"a b\" c", {"h", "a b", "c"}},
      {u"h \"\" x", {"h", "", "x"}},
      {u"h \"\"", {"h", ""}},
      {u"h a\\\\b", {"h", "a\\\\b"}},
      {u"h a\\\\\"b c\"", {"h", "a\\b c"}},
      {u"h a\\\\\\\"b", {"h", "a\\\"b"}},
      {u"h a\\\\\\\\\"b\"", {"h", "a\\\\b"}},
      {u"h \"a\"\"b\"", {"h", "a\"b"}},
      {u"h \"a\"\"\"", {"h", "a\""}},
      {u"h a\"b c\"d e", {"h", "ab cd", "e"}},
      {u"h \"unterminated arg", {"h", "unterminated arg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_utf8(c.line), c.parts) << "line: " << utf16_to_utf8_lossy(c.line);
  }
}

TEST(CommandLineArguments, UnpairedSurrogateBecomesReplacementCharacter) {
  // The first two surrogates stand alone and each becomes U+FFFD, bytes EF BF BD. The last two
  // form a valid pair and become the four bytes of U+1F600.
  const std::u16string line = u"host.exe a\xD800z \xDC00 \xD83D\xDE00";
  EXPECT_EQ(command_line_arguments(line),
            (std::vector<std::string>{"a\xEF\xBF\xBDz", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}));
}

TEST(CallerOrigin, ChoosesTheBrowsersOriginArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::string origin;
  };
  // The prefix match is case-sensitive and looks at the first argument only. Failing that, the
  // second argument is taken unless it starts with two dashes, so "-" passes and "--switch" gives
  // an empty origin.
  const Case cases[] = {
      {{}, ""},
      {{"chrome-extension://abc/"}, "chrome-extension://abc/"},
      {{"chrome-extension://abc/path?q"}, "chrome-extension://abc/path?q"},
      {{"chrome-extension://"}, "chrome-extension://"},
      {{"Chrome-Extension://abc/"}, ""},
      {{"chrome-extension:/"}, ""},
      {{"chrome-extension://abc/", "--parent-window=42"}, "chrome-extension://abc/"},
      {{"chrome-extension://abc/", "other"}, "chrome-extension://abc/"},
      {{"C:\\hosts\\com.tarnwick.nmh.json", "addon@tarnwick.example"}, "addon@tarnwick.example"},
      {{"C:\\hosts\\manifest.json", "--switch"}, ""},
      {{"x", "-"}, "-"},
      {{"x", ""}, ""},
      {{"x", "-", "--third"}, "-"},
      {{"x", "id", "chrome-extension://abc/"}, "id"},
      {{"Chrome-Extension://abc/", "id"}, "id"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(caller_origin(c.arguments), c.origin) << "arguments: " << shown;
  }
}

}  // namespace
}  // namespace tarnwick
