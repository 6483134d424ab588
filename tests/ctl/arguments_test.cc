/*
 * Holds the command line to what it takes and what it refuses. Accepted lines go straight to
 * parse_arguments and are compared as whole Options values, so an option that also touches a field
 * it should not is caught. Refused lines go through run_ctl on a new fake machine, so that the
 * exit status, both outputs and the absence of changes in the registry, the files and the started
 * programs are seen together. The last test ties the usage text to the browser table.
 */
#include "ctl/arguments.h"

#include <gtest/gtest.h>

#include "ctl/fake_system.h"
#include "ctl/run_ctl.h"

namespace tarnwick::arguments_test {
namespace {

const std::string CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";
const std::string ADDON_ID = "{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b3}";

TEST(Arguments, AcceptedForms) {
  struct Case {
    std::vector<std::string> arguments;
    Options expected;
  };
  Options install = no_options(Command::install);
  // The IDs go by manifest format: formats[0] takes those of --chrome, formats[1] those of
  // --firefox. They keep the order they were given in, so the add-on list must be ADDON_ID, then
  // a@b.
  install.formats[0].ids = {CHROME_ID};
  install.formats[1].ids = {ADDON_ID, "a@b"};
  Options machine = install;
  machine.machine = true;
  Options uninstall_both = no_options(Command::uninstall);
  // An uninstall that names no browser must equal one that names both, so this value serves both
  // rows.
  uninstall_both.formats[0].chosen = uninstall_both.formats[1].chosen = true;
  Options uninstall_firefox = no_options(Command::uninstall);
  uninstall_firefox.formats[1].chosen = true;
  uninstall_firefox.machine = true;
  Options repair = no_options(Command::repair);
  Options repair_all = repair;
  repair_all.machine = repair_all.dry_run = repair_all.quiet = true;
  Options check = no_options(Command::check);
  Options check_json = check;
  check_json.json = true;
  const Case cases[] = {
      {{"install", "--chrome", CHROME_ID, "--firefox", ADDON_ID, "--firefox", "a@b"}, install},
      // A repeated ID is listed once.
      {{"install", "--firefox", ADDON_ID, "--chrome", CHROME_ID, "--firefox", "a@b", "--chrome",
        CHROME_ID},
       install},
      {{"install", "--machine", "--chrome", CHROME_ID, "--firefox", ADDON_ID, "--firefox", "a@b"},
       machine},
      {{"uninstall"}, uninstall_both},
      {{"uninstall", "--chrome", "--firefox"}, uninstall_both},
      {{"uninstall", "--machine", "--firefox"}, uninstall_firefox},
      {{"repair"}, repair},
      {{"repair", "--quiet", "--machine", "--dry-run"}, repair_all},
      {{"--version"}, no_options(Command::version)},
      {{"check"}, check},
      {{"check", "--json"}, check_json},
      {{"--help"}, Options{}},
      {{"/?"}, Options{}},
  };
  for (const Case& c : cases) {
    auto options = parse_arguments(c.arguments);
    // A refused line holds no Options to compare, so the test stops here before the next line
    // reads the value.
    ASSERT_TRUE(options) << c.arguments.front() << ": " << options.error();
    EXPECT_EQ(*options, c.expected) << c.arguments.front();
  }
}

TEST(Arguments, RefusedWithStatus2BeforeAnythingChanges) {
  struct Case {
    std::vector<std::string> arguments;
    std::string_view message;
  };
  // After install, --firefox takes the next word as its ID whatever it looks like: in the row with
  // --firefox --chrome the refusal is about the ID --chrome, not about a lacking ID.
  // CHROME_ID.substr(1) has 31 characters, one too few.
  const Case cases[] = {
      {{}, "say install, repair, uninstall or check"},
      {{"register"}, "unknown command \"register\""},
      {{"install"}, "at least one --chrome ID or --firefox ID"},
      {{"install", "--machine"}, "at least one"},
      {{"install", "--chrome"}, "--chrome needs an ID"},
      {{"install", "--edge", CHROME_ID}, "unknown argument \"--edge\""},
      {{"install", "--chrome", CHROME_ID.substr(1)}, "is not an extension ID of Chrome"},
      {{"install", "--chrome", "chrome-extension://" + CHROME_ID + "/"}, "is not an extension ID"},
      {{"install", "--chrome", CHROME_ID, "--firefox", "tarnwick@example.com;x"},
       "is not an add-on ID of Firefox"},
      {{"install", "--firefox", "--chrome"}, "is not an add-on ID of Firefox"},
      {{"uninstall", "--chrome", CHROME_ID}, "unknown argument"},
      {{"check", "--machine"}, "unknown argument \"--machine\""},
      {{"install", "--chrome", CHROME_ID, "--json"}, "unknown argument \"--json\""},
      // repair takes the IDs it finds, and the options that say how.
      {{"repair", "--chrome", CHROME_ID}, "unknown argument \"--chrome\""},
      {{"repair", "--firefox"}, "unknown argument \"--firefox\""},
      {{"install", "--chrome", CHROME_ID, "--dry-run"}, "unknown argument \"--dry-run\""},
      {{"uninstall", "--quiet"}, "unknown argument \"--quiet\""},
      {{"--version", "--json"}, "--version: unknown argument \"--json\""},
  };
  for (const Case& c : cases) {
    testing::FakeMachine machine;
    auto& [registry, files, probes, messages, security, system] = machine;
    // The host program is in place, so the arguments alone are at fault. It is also the one entry
    // that the count below still expects after the run.
    files.put("C:\\T\\tarnwick_nmh.exe", "MZ");
    const Outcome outcome = run_ctl(c.arguments, "C:\\T", system);
    // back() needs an element, and the first case has no arguments.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.back();
    EXPECT_EQ(outcome.status, 2) << shown;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << shown << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("usage: tarnwick_nmh_ctl install"), std::string::npos);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(registry.keys().empty());
    EXPECT_EQ(files.entries().size(), 1u);
    EXPECT_TRUE(probes.starts.empty());
  }
}

TEST(Arguments, HelpPrintsUsageWithStatus0) {
  testing::FakeMachine machine;
  const std::vector<std::string> help = {"--help"};
  const Outcome outcome = run_ctl(help, "C:\\T", machine.system);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, usage_text());
  // Every browser, and the products it covers, is named where its option is explained.
  for (const Browser& browser : browsers()) {
    EXPECT_NE(outcome.out.find(browser.name), std::string::npos) << browser.name;
    EXPECT_NE(outcome.out.find(browser.also), std::string::npos) << browser.also;
  }
}

}  // namespace
}  // namespace tarnwick::arguments_test
