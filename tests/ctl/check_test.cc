#include "ctl/check.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/fake_system.h"
#include "ctl/manifest.h"
#include "ctl/registration.h"

namespace tarnwick {
namespace {

using testing::dword;
using testing::expand_sz;
using testing::FakeFiles;
using testing::FakeProbes;
using testing::FakeRegistry;
using testing::sz;

constexpr std::string_view FOLDER = "C:\\Tarnwick";
constexpr std::string_view HOST = "C:\\Tarnwick\\tarnwick_nmh.exe";
constexpr std::string_view CHROMIUM_MANIFEST = "C:\\Tarnwick\\com.tarnwick.nmh.chromium.json";
constexpr std::string_view FIREFOX_MANIFEST = "C:\\Tarnwick\\com.tarnwick.nmh.firefox.json";
constexpr std::string_view CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view ADDON_ID = "tarnwick@example.com";

const std::string CHROME_KEY = "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string CHROMIUM_KEY = "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string EDGE_KEY = "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string MOZILLA_KEY = "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string CHROME_POLICY = "SOFTWARE\\Policies\\Google\\Chrome";

constexpr RegRoot HKCU = RegRoot::current_user;
constexpr RegRoot HKLM = RegRoot::local_machine;
constexpr RegView V32 = RegView::bits32;
constexpr RegView V64 = RegView::bits64;

struct Machine {
  FakeRegistry registry;
  FakeFiles files;
  FakeProbes probes;

  Machine() { files.put(HOST, "MZ"); }

  void install(bool machine = false, bool chrome = true) {
    Options options;
    options.command = Command::install;
    if (chrome) options.chrome_ids = {std::string(CHROME_ID)};
    options.firefox_ids = {std::string(ADDON_ID)};
    options.machine = machine;
    const Outcome outcome = tarnwick::install(options, FOLDER, registry, files);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  // The installed manifest of the family with one member changed.
  void edit_manifest(Family family, const char* member, JsonValue value) {
    const std::string_view path = family == Family::chromium ? CHROMIUM_MANIFEST : FIREFOX_MANIFEST;
    JsonValue document = JsonValue::parse(*files.bytes(path));
    document[member] = std::move(value);
    files.put(path, document.dump());
  }
  CheckReport check() { return run_check(registry, files, probes); }
};

// "ok" when the browser would start the host, "none" when it finds no registration, else the
// names of its failing steps joined by "+".
std::string outcome(const BrowserResult& result) {
  if (result.works) return "ok";
  std::string failed;
  for (const Step& s : result.steps) {
    if (s.verdict == Verdict::fail) failed += (failed.empty() ? "" : "+") + s.name;
  }
  if (!result.registered) return "none";
  return failed;
}

const BrowserResult& browser(const CheckReport& report, std::string_view name) {
  for (const BrowserResult& result : report.browsers) {
    if (result.browser == name) return result;
  }
  throw std::logic_error("no such browser");
}

struct Expect {
  std::string outcome;
  std::string answer = "";  // "" means the usual one: none when ok, else "not found"
};

struct Case {
  const char* what;
  std::function<void(Machine&)> setup;
  Expect chrome, chromium, edge, firefox;
  int status;
};

const std::string NOT_FOUND = "Specified native messaging host not found.";
const std::string FIREFOX_NOT_FOUND = "No such native application com.tarnwick.nmh";

TEST(Check, EveryBrowserOnEachRegistryAndFileState) {
  const std::string policy(POLICY_ANSWER);
  const std::string forbidden(FORBIDDEN_ANSWER);
  const std::string exited(EXITED_ANSWER);
  const Case cases[] = {
      {"nothing registered", [](Machine&) {}, {"none"}, {"none"}, {"none"}, {"none"}, 1},
      {"installed per user", [](Machine& m) { m.install(); }, {"ok"}, {"ok"}, {"ok"}, {"ok"}, 0},
      {"installed per machine",
       [](Machine& m) { m.install(true); },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"Firefox only",
       [](Machine& m) { m.install(false, false); },
       {"none"},
       {"none"},
       {"none"},
       {"ok"},
       0},
      {"relative manifest path",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY, sz("com.tarnwick.nmh.chromium.json"));
       },
       {"manifest path"},
       {"ok"},
       {"ok"},
       {"ok"},
       1},
      {"REG_EXPAND_SZ whose variable is set",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                expand_sz("%TARNWICK%\\com.tarnwick.nmh.chromium.json",
                                          std::string(CHROMIUM_MANIFEST)));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"REG_EXPAND_SZ whose variable is not set",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                expand_sz("%TARNWICK%\\com.tarnwick.nmh.chromium.json",
                                          "%TARNWICK%\\com.tarnwick.nmh.chromium.json"));
       },
       {"manifest path"},
       {"ok"},
       {"ok"},
       {"ok"},
       1},
      {"REG_EXPAND_SZ, which Firefox passes over",
       [](Machine& m) {
         m.files.put(FIREFOX_MANIFEST,
                     manifest_text(Family::firefox, HOST, {{std::string(ADDON_ID)}}));
         m.registry.set_default(
             HKCU, V64, MOZILLA_KEY,
             expand_sz(std::string(FIREFOX_MANIFEST), std::string(FIREFOX_MANIFEST)));
       },
       {"none"},
       {"none"},
       {"none"},
       {"none"},
       1},
      {"missing manifest",
       [](Machine& m) {
         m.install();
         m.files.erase(CHROMIUM_MANIFEST);
       },
       {"manifest file"},
       {"manifest file"},
       {"manifest file"},
       {"ok"},
       1},
      {"byte-order mark",
       [](Machine& m) {
         m.install();
         m.files.put(CHROMIUM_MANIFEST, "\xEF\xBB\xBF" + *m.files.bytes(CHROMIUM_MANIFEST));
         m.files.put(FIREFOX_MANIFEST, "\xEF\xBB\xBF" + *m.files.bytes(FIREFOX_MANIFEST));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"JSON", FIREFOX_NOT_FOUND},
       1},
      {"name mismatch",
       [](Machine& m) {
         m.install();
         m.edit_manifest(Family::chromium, "name", "com.tarnwick.host");
         m.edit_manifest(Family::firefox, "name", "com.tarnwick.host");
       },
       {"fields"},
       {"fields"},
       {"fields"},
       {"fields"},
       1},
      {"origin without the trailing slash",
       [](Machine& m) {
         m.install();
         m.edit_manifest(Family::chromium, "allowed_origins",
                         {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"});
       },
       {"fields"},
       {"fields"},
       {"fields"},
       {"ok"},
       1},
      {"no origin at all",
       [](Machine& m) {
         m.install();
         m.edit_manifest(Family::chromium, "allowed_origins", JsonValue::array());
       },
       {"fields", forbidden},
       {"fields", forbidden},
       {"fields", forbidden},
       {"ok"},
       1},
      {"host missing",
       [](Machine& m) {
         m.install();
         m.files.erase(HOST);
       },
       {"host"},
       {"host"},
       {"host"},
       {"host"},
       1},
      {"host is a folder",
       [](Machine& m) {
         m.install();
         m.files.put(HOST, "", PathKind::folder);
       },
       {"host", exited},
       {"host", exited},
       {"host", exited},
       {"host"},
       1},
      {"host is a link, which only Firefox refuses",
       [](Machine& m) {
         m.install();
         m.files.put(HOST, "", PathKind::reparse_point);
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"host"},
       1},
      {"relative host path, resolved against the manifest's folder",
       [](Machine& m) {
         m.install();
         m.edit_manifest(Family::chromium, "path", "tarnwick_nmh.exe");
         m.edit_manifest(Family::firefox, "path", "..\\Tarnwick/tarnwick_nmh.exe");
         m.files.put("C:\\Tarnwick\\..\\Tarnwick\\tarnwick_nmh.exe", "MZ");
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"stale HKCU value shadowing a good HKLM one",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
         m.registry.set_default(HKCU, V64, MOZILLA_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.firefox.json"));
       },
       // Chromium and Edge read their own HKCU keys first, and find nothing there.
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       1},
      {"a value of the wrong type or too long is passed over",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKCU, V64, CHROME_KEY, dword(1));
         m.registry.set_default(HKCU, V64, EDGE_KEY, sz("C:\\" + std::string(1100, 'x')));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"HKLM's 32-bit view comes before its 64-bit view",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKLM, V32, CHROME_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
       },
       // Chromium and Edge, too, read every key of the 32-bit view before the 64-bit one.
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"ok"},
       1},
      {"Chromium and Edge read the Chromium key before Chrome's",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROMIUM_KEY, sz("C:\\Old\\x.json"));
         (void)m.registry.delete_key({HKCU, V64, EDGE_KEY});
       },
       {"ok"},
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"ok"},
       1},
      {"Edge reads every key of HKCU before HKLM",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKCU, V64, CHROME_KEY, sz("C:\\Old\\x.json"));
       },
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"manifest file+shadowing"},
       {"ok"},
       1},
      {"Firefox reads forward slashes as backslashes",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, MOZILLA_KEY,
                                sz("C:/Tarnwick/com.tarnwick.nmh.firefox.json"));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"blocklist * in HKLM",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1", sz("*"));
       },
       {"policy", policy},
       {"ok"},
       {"ok"},
       {"ok"},
       1},
      {"blocklist * with the host in the allowlist",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1", sz("*"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("other.host"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "2",
                        sz("com.tarnwick.nmh"));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
      {"HKLM's allowlist decides over HKCU's",
       [](Machine& m) {
         m.install();
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1",
                        sz("com.tarnwick.nmh"));
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("other.host"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("com.tarnwick.nmh"));
       },
       {"policy", policy},
       {"ok"},
       {"ok"},
       {"ok"},
       1},
      {"user-level hosts off, registered per user",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, CHROME_POLICY}, "NativeMessagingUserLevelHosts", dword(0));
       },
       {"registry"},
       {"ok"},
       {"ok"},
       {"ok"},
       1},
      {"user-level hosts off, registered per machine",
       [](Machine& m) {
         m.install(true);
         m.registry.set({HKLM, V64, CHROME_POLICY}, "NativeMessagingUserLevelHosts", dword(0));
       },
       {"ok"},
       {"ok"},
       {"ok"},
       {"ok"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.setup(machine);
    const CheckReport report = machine.check();
    const std::pair<const char*, const Expect*> expected[] = {{"Chrome", &c.chrome},
                                                              {"Chromium", &c.chromium},
                                                              {"Edge", &c.edge},
                                                              {"Firefox", &c.firefox}};
    for (const auto& [name, expect] : expected) {
      const BrowserResult& result = browser(report, name);
      EXPECT_EQ(outcome(result), expect->outcome) << name << "\n" << render_text(report);
      std::string answer = expect->answer;
      if (answer.empty() && expect->outcome != "ok") {
        answer = result.family == Family::chromium ? NOT_FOUND : FIREFOX_NOT_FOUND;
      }
      EXPECT_EQ(result.answer, answer) << name;
      // Every failure and warning says how to fix it.
      for (const Step& s : result.steps) {
        if (s.verdict == Verdict::fail || s.verdict == Verdict::warn) {
          EXPECT_FALSE(s.fix.empty()) << name << ": " << s.name << ": " << s.found;
        }
      }
    }
    EXPECT_EQ(report.exit_status, c.status);
  }
}

TEST(Check, LookupOrderOfEachBrowser) {
  auto order = [](std::string_view name, bool user_level) {
    for (const Browser& browser : browsers()) {
      if (browser.name == name) {
        std::vector<std::string> out;
        for (const RegLocation& l : lookup_order(browser, user_level)) {
          out.push_back(key_text(l) + (l.view == V32 ? " 32" : " 64"));
        }
        return out;
      }
    }
    throw std::logic_error("no such browser");
  };
  const std::string chrome = "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh";
  const std::string chromium = "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh";
  const std::string edge = "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarnwick.nmh";
  const std::string mozilla = "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh";
  EXPECT_EQ(order("Chrome", true),
            (std::vector<std::string>{"HKCU\\" + chrome + " 32", "HKCU\\" + chrome + " 64",
                                      "HKLM\\" + chrome + " 32", "HKLM\\" + chrome + " 64"}));
  EXPECT_EQ(order("Chrome", false),
            (std::vector<std::string>{"HKLM\\" + chrome + " 32", "HKLM\\" + chrome + " 64"}));
  EXPECT_EQ(order("Chromium", true),
            (std::vector<std::string>{"HKCU\\" + chromium + " 32", "HKCU\\" + chrome + " 32",
                                      "HKCU\\" + chromium + " 64", "HKCU\\" + chrome + " 64",
                                      "HKLM\\" + chromium + " 32", "HKLM\\" + chrome + " 32",
                                      "HKLM\\" + chromium + " 64", "HKLM\\" + chrome + " 64"}));
  EXPECT_EQ(order("Edge", true),
            (std::vector<std::string>{
                "HKCU\\" + edge + " 64", "HKCU\\" + chromium + " 64", "HKCU\\" + chrome + " 64",
                "HKLM\\" + edge + " 32", "HKLM\\" + chromium + " 32", "HKLM\\" + chrome + " 32",
                "HKLM\\" + edge + " 64", "HKLM\\" + chromium + " 64", "HKLM\\" + chrome + " 64"}));
  EXPECT_EQ(order("Firefox", true),
            (std::vector<std::string>{"HKCU\\" + mozilla + " 64", "HKLM\\" + mozilla + " 32",
                                      "HKLM\\" + mozilla + " 64"}));
}

TEST(Check, HostIsStartedOncePerWayWithTheBrowsersArguments) {
  Machine machine;
  machine.install();
  const CheckReport report = machine.check();
  ASSERT_EQ(machine.probes.starts.size(), 2u);
  const HostStart& chrome = machine.probes.starts[0];
  EXPECT_EQ(chrome.family, Family::chromium);
  EXPECT_EQ(chrome.host_path, HOST);
  EXPECT_EQ(chrome.caller, chrome_origin(CHROME_ID));
  const HostStart& firefox = machine.probes.starts[1];
  EXPECT_EQ(firefox.family, Family::firefox);
  EXPECT_EQ(firefox.manifest_path, FIREFOX_MANIFEST);
  EXPECT_EQ(firefox.caller, ADDON_ID);
  ASSERT_EQ(report.probes.size(), 3u);
  EXPECT_NE(report.probes[0].found.find("as Chrome, Chromium and Edge start it"), std::string::npos)
      << report.probes[0].found;
  EXPECT_NE(report.probes[1].found.find("as Firefox starts it"), std::string::npos);
}

TEST(Check, HostStartVerdicts) {
  struct Case {
    const char* what;
    IoResult<HostRun> run;
    Verdict chromium;
    Verdict firefox;
  };
  const Case cases[] = {
      {"ends with 0, silent", HostRun{true, 0, ""}, Verdict::ok, Verdict::ok},
      {"ends with 1", HostRun{true, 1, "Error: x\r\n"}, Verdict::fail, Verdict::fail},
      {"hangs", HostRun{false, 1, ""}, Verdict::fail, Verdict::fail},
      // Chrome's way shares standard error with cmd.exe.
      {"ends with 0 but writes", HostRun{true, 0, "Invalid function.\r\n"}, Verdict::warn,
       Verdict::fail},
      {"cannot start", std::unexpected(IoError::custom(ErrorKind::NotFound, "gone")), Verdict::fail,
       Verdict::fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.install();
    machine.probes.host_run = c.run;
    const CheckReport report = machine.check();
    EXPECT_EQ(report.probes[0].verdict, c.chromium) << report.probes[0].found;
    EXPECT_EQ(report.probes[1].verdict, c.firefox) << report.probes[1].found;
    const bool any_fail = c.chromium == Verdict::fail || c.firefox == Verdict::fail;
    EXPECT_EQ(report.exit_status, any_fail ? 1 : 0);
  }
}

TEST(Check, ApplicationPipeStates) {
  struct Case {
    const char* what;
    IoResult<void> app;
    Verdict verdict;
    std::string_view state;
    int status;
  };
  const Case cases[] = {
      {"same user", IoResult<void>{}, Verdict::ok, "same_user", 0},
      {"not running", std::unexpected(IoError::from_os(2)), Verdict::info, "not_running", 0},
      {"busy", std::unexpected(IoError::from_os(231)), Verdict::warn, "busy", 0},
      {"another user",
       std::unexpected(
           IoError::custom(ErrorKind::PermissionDenied, std::string(MSG_PEER_DIFFERENT_USER))),
       Verdict::fail, "other_user", 1},
      {"access denied", std::unexpected(IoError::from_os(5)), Verdict::fail, "error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.install();
    machine.probes.app = c.app;
    const CheckReport report = machine.check();
    const Step& app = report.probes.back();
    EXPECT_EQ(app.name, "application");
    EXPECT_EQ(app.verdict, c.verdict) << app.found;
    EXPECT_EQ(app.details["state"], c.state);
    EXPECT_NE(app.found.find("\\\\.\\pipe\\tarnwick-nmh-tester"), std::string::npos);
    EXPECT_EQ(report.exit_status, c.status);
  }
}

TEST(Check, TextAndJsonSayTheSame) {
  Machine machine;
  machine.install(true);
  machine.registry.set_default(HKCU, V64, CHROME_KEY,
                               sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
  const CheckReport report = machine.check();
  const std::string text = render_text(report);
  EXPECT_NE(text.find("Chrome would answer: Specified native messaging host not found.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "  FAIL  manifest file  \"C:\\Old\\com.tarnwick.nmh.chromium.json\" does not exist\n"
          "        fix: "),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Firefox would start the host for tarnwick@example.com.\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("(exit status 1).\n")) << text;

  const JsonValue json = JsonValue::parse(render_json(report));
  EXPECT_EQ(json["exit_status"], 1);
  EXPECT_EQ(json["host"], "com.tarnwick.nmh");
  ASSERT_EQ(json["browsers"].size(), report.browsers.size());
  for (std::size_t i = 0; i < report.browsers.size(); ++i) {
    const BrowserResult& result = report.browsers[i];
    const JsonValue& entry = json["browsers"][i];
    EXPECT_EQ(entry["browser"], result.browser);
    EXPECT_EQ(entry["works"], result.works);
    EXPECT_EQ(entry["answer"], result.works ? JsonValue(nullptr) : JsonValue(result.answer));
    ASSERT_EQ(entry["steps"].size(), result.steps.size());
    for (std::size_t j = 0; j < result.steps.size(); ++j) {
      EXPECT_EQ(entry["steps"][j]["step"], result.steps[j].name);
      EXPECT_EQ(entry["steps"][j]["found"], result.steps[j].found);
    }
  }
  // Where the key was found, as values.
  const JsonValue& registry_step = json["browsers"][0]["steps"][1];
  EXPECT_EQ(registry_step["details"]["root"], "HKCU");
  EXPECT_EQ(registry_step["details"]["view"], "32-bit");
  EXPECT_EQ(registry_step["details"]["key"], CHROME_KEY);
  EXPECT_EQ(registry_step["details"]["type"], "REG_SZ");
  EXPECT_EQ(json["probes"].back()["details"]["state"], "not_running");
}

}  // namespace
}  // namespace tarnwick
