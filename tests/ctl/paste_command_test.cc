/*
 * Checks the command line that paste_command builds for a person to paste into cmd.exe. Two
 * readers see that line in turn, cmd.exe and then the started program, so the program path and
 * arguments must survive both.
 */
#include "ctl/paste_command.h"

#include <gtest/gtest.h>

namespace tarnwick::paste_command_test {
namespace {

TEST(PasteCommand, QuotesWhatCmdOrTheProgramWouldOtherwiseChange) {
  struct Case {
    std::string_view what;
    std::string program;
    std::vector<std::string> arguments;
    std::string_view line;
  };
  // The raw literals use the delimiter x because the expected text itself contains )" after (1).
  // In the last row the quotes close before a percent sign and reopen after it, since a caret has
  // effect only outside quotes; adjoining pieces still form one word.
  const Case cases[] = {
      {"the path always quoted, a lone % left as it is: no variable can start there",
       "C:\\Users\\Zoë\\Tarnwick 100%\\tarnwick_nmh_ctl.exe",
       {"install", "--chrome", "abcdefghijklmnopabcdefghijklmnop", "--firefox", "{0c7b-x}"},
       R"x("C:\Users\Zoë\Tarnwick 100%\tarnwick_nmh_ctl.exe" install --chrome )x"
       R"x(abcdefghijklmnopabcdefghijklmnop --firefox {0c7b-x})x"},
      {"cmd.exe's own characters and spaces in an argument",
       "C:\\T\\ctl.exe",
       {"a&b", "x y", "(1)", "^", ""},
       R"x("C:\T\ctl.exe" "a&b" "x y" "(1)" "^" "")x"},
      {"backslashes before a closing quote doubled, others kept",
       "C:\\T\\ctl.exe",
       {"C:\\a b\\", "C:\\a\\b"},
       R"x("C:\T\ctl.exe" "C:\a b\\" C:\a\b)x"},
      {"% around text with a space, which names no variable that is ever set",
       "C:\\T 50% & Co 100%\\ctl.exe",
       {"repair"},
       R"x("C:\T 50% & Co 100%\ctl.exe" repair)x"},
      {"% around what could be a variable's name: each outside the quotes, behind a caret",
       "C:\\50%\\%USERNAME%\\ctl.exe",
       {"repair"},
       R"x("C:\50"^%"\"^%"USERNAME"^%"\ctl.exe" repair)x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paste_command(c.program, c.arguments), c.line) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::paste_command_test
