#include "ctl/fix_command.h"

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/utf16.h"

namespace tarnwick::fix_command_test {
namespace {

TEST(FixCommand, EachLineRunsThatProgramWithThoseArgumentsInCmd) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::string hard = "C:\\Users\\Zoë\\Tarnwick 100% & Co's ^(x86)!\\tarnwick_nmh_ctl.exe";
  const Case cases[] = {
      {"a plain path, quoted all the same",
       "C:\\Tarnwick\\tarnwick_nmh_ctl.exe",
       {"repair"},
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" repair"},
      // Inside quotes cmd.exe takes & ^ ( ) ! for themselves; one % names no variable.
      {"every character cmd.exe reads as more",
       hard,
       {"install", "--chrome", "abcdefghijklmnopabcdefghijklmnop"},
       "\"" + hard + "\" install --chrome abcdefghijklmnopabcdefghijklmnop"},
      {"a %NAME% of a variable that is not set",
       "C:\\%NOT_SET%\\tarnwick_nmh_ctl.exe",
       {"check"},
       "\"C:\\%NOT_SET%\\tarnwick_nmh_ctl.exe\" check"},
      {"a program on PATH",
       "setx",
       {"TARNWICK_IPC_DIR", "C:\\ipc\\a"},
       "setx TARNWICK_IPC_DIR C:\\ipc\\a"},
      // The splitter reads backslashes before a closing quote as escapes.
      {"an argument with a blank and a trailing backslash",
       "setx",
       {"TARNWICK_IPC_DIR", "C:\\my ipc\\"},
       "setx TARNWICK_IPC_DIR \"C:\\my ipc\\\\\""},
  };
  const VariableIsSet none = [](std::string_view) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = cmd_line(c.program, c.arguments, none);
    EXPECT_EQ(line, c.expected);
    // With nothing for cmd.exe to replace, the program gets the line as it stands.
    std::vector<std::string> split;
    for (const std::u16string& part : split_command_line(utf8_to_utf16_lossy(line))) {
      split.push_back(utf16_to_utf8_lossy(part));
    }
    std::vector<std::string> expected{c.program};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(split, expected);
  }
}

TEST(FixCommand, APercentPairNamingASetVariableStandsOutsideTheQuotes) {
  const VariableIsSet path_is_set = [](std::string_view name) { return name == "PATH"; };
  // cmd.exe drops a caret outside quotes only after it has looked for variables, and the name
  // it looks for ("\"PATH\"^") is then set nowhere.
  EXPECT_EQ(cmd_line("C:\\a%PATH%b\\tarnwick_nmh_ctl.exe", std::vector<std::string>{"repair"},
                     path_is_set),
            "\"C:\\a\"^%\"PATH\"^%\"b\\tarnwick_nmh_ctl.exe\" repair");
  const FixCommands commands("C:\\Tarnwick", path_is_set);
  EXPECT_EQ(commands.repair(RegRoot::local_machine),
            "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" repair --machine");
  EXPECT_EQ(commands.in_folder("D:\\Other").check(), "\"D:\\Other\\tarnwick_nmh_ctl.exe\" check");
}

}  // namespace
}  // namespace tarnwick::fix_command_test
