/*
 * Pins down how a Windows command line is cut into arguments, and how one argument is quoted so
 * that the cut gives it back. The quoting test compares UTF-16, so no lossy conversion can hide a
 * difference; the others compare UTF-8. The program name comes first and has its own rules: a
 * backslash before a quote is an ordinary character there.
 */
#include "base/command_line.h"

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
  // In an argument, 2n backslashes before a quote give n, and the quote opens or closes; 2n+1 give
  // n and a literal quote. Three therefore leave one backslash and a quote, four leave two
  // backslashes.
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
  const std::u16string line = u"host.exe a\xD800z \xDC00 \xD83D\xDE00";
  // The program name is left out. Each lone surrogate becomes EF BF BD, while the pair D83D DE00
  // joins into one four-byte character.
  EXPECT_EQ(command_line_arguments(line),
            (std::vector<std::string>{"a\xEF\xBF\xBDz", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}));
}

TEST(QuoteArgument, SplitsBackToTheArgumentAndQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::u16string argument;
    std::u16string quoted;
  };
  const Case cases[] = {
      {u"plain", u"plain"},
      {u"C:\\dir\\host.exe", u"C:\\dir\\host.exe"},
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"line\nfeed", u"\"line\nfeed\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      // Backslashes are doubled only before a quote, the closing one included.
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"a\\b c", u"\"a\\b c\""},
  };
  for (const auto& c : cases) {
    const std::string shown = utf16_to_utf8_lossy(c.argument);
    EXPECT_EQ(quote_argument(c.argument), c.quoted) << "argument: " << shown;
    // host.exe goes in front because the first part is split by the program name's rules, which
    // would not undo an escaped quote.
    const auto parts = split_command_line(u"host.exe " + quote_argument(c.argument));
    EXPECT_EQ(parts, (std::vector<std::u16string>{u"host.exe", c.argument}))
        << "argument: " << shown;
  }
}

}  // namespace
}  // namespace tarnwick
