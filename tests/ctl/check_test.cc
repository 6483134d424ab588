/*
 * Runs the whole check on a fake Windows and compares what it concludes: the steps and the answer
 * of each browser, the probes, the exit status, the text and the JSON. A test typically builds a
 * Machine, registers the program with the real install, changes registry values, files, policies
 * or probe results, and then calls check(), which reads that state. Expectations are often given
 * per browser with a default for the rest, so a browser new to the table is tested too. One test
 * also carries the printed commands out on the fake registry and checks again.
 */
#include "ctl/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/command_line.h"
#include "base/utf16.h"
#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/fake_system.h"
#include "ctl/manifest.h"
#include "ctl/registration.h"
#include "ctl/report.h"
#include "ctl/windows_path.h"

namespace tarnwick::check_test {
namespace {

using testing::browser_named;
using testing::dword;
using testing::expand_sz;
using testing::FakeMachine;
using testing::format_named;
using testing::sz;

constexpr std::string_view FOLDER = "C:\\Tarnwick";
constexpr std::string_view HOST = "C:\\Tarnwick\\tarnwick_nmh.exe";
// The names that install gives the two manifests in FOLDER. Tests use them to find the files again
// and damage them, so they must stay what install writes.
constexpr std::string_view CHROMIUM_MANIFEST = "C:\\Tarnwick\\com.tarnwick.nmh.chromium.json";
constexpr std::string_view FIREFOX_MANIFEST = "C:\\Tarnwick\\com.tarnwick.nmh.firefox.json";
constexpr std::string_view CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view ADDON_ID = "tarnwick@example.com";

// Keys without their root and view, which each use adds. The Chromium browsers share one manifest
// file, but install writes a key for each vendor key of the format, so a test can break one key
// and leave the others.
const std::string CHROME_KEY = "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string CHROMIUM_KEY = "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string EDGE_KEY = "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string MOZILLA_KEY = "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh";
const std::string CHROME_POLICY = "SOFTWARE\\Policies\\Google\\Chrome";

// HKLM keeps a separate SOFTWARE for 32-bit programs, while HKCU has one that both views show. So
// a value that a test sets through HKCU and V64 is also what a browser meets when it reads the
// 32-bit view first; the JSON test expects exactly that.
constexpr RegRoot HKCU = RegRoot::current_user;
constexpr RegRoot HKLM = RegRoot::local_machine;
constexpr RegView V32 = RegView::bits32;
constexpr RegView V64 = RegView::bits64;

// What Windows decides about a start.
const std::string USER_ENVIRONMENT = "Environment";
const std::string SYSTEM_ENVIRONMENT =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const std::string SYSTEM_POLICIES = "SOFTWARE\\Policies\\Microsoft\\Windows\\System";
const std::string LAYERS =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const std::string CI_POLICY = "SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";
const std::string APPLOCKER = "SOFTWARE\\Policies\\Microsoft\\Windows\\SrpV2";
const std::string SAFER = "SOFTWARE\\Policies\\Microsoft\\Windows\\Safer\\CodeIdentifiers";
constexpr std::string_view CMD = "C:\\Windows\\system32\\cmd.exe";

// The state from which the tests start: the host and cmd.exe exist, and nothing is registered
// until a test calls install or one of its relatives. check() can be called again after a change,
// which the test of the administrator's commands uses to compare before and after.
struct Machine : FakeMachine {
  // A Windows as it comes: COMSPEC names cmd.exe, for the browser and in this prompt.
  Machine() {
    files.put(HOST, "MZ");
    files.put(CMD, "MZ");
    // Two sources of COMSPEC that the check keeps apart. This registry value stands for the
    // environment of a browser started by Windows; probes.environment below is that of the prompt
    // in which the check runs. expand_sz takes the raw text and what it expands to.
    registry.set({RegRoot::local_machine, RegView::bits64, SYSTEM_ENVIRONMENT}, "ComSpec",
                 expand_sz("%SystemRoot%\\system32\\cmd.exe", std::string(CMD)));
    // USERNAME decides the name of the application's pipe, so tester is what the tests find at the
    // end of tarnwick-nmh-tester.
    probes.environment = {{"USERNAME", std::string("tester")},
                          {"ComSpec", std::string(CMD)},
                          {"SystemRoot", "C:\\Windows"},
                          {"ProgramFiles", "C:\\Program Files"}};
  }

  void install(bool machine = false, bool chrome = true) { install_in(FOLDER, machine, chrome); }
  // Registers the copy in another folder, as the registration of a copy that was there.
  void install_in(std::string_view folder, bool machine = false, bool chrome = true) {
    // The folder gets its host first, so that the registration is whole and a case breaks only
    // what it then changes.
    files.put(std::string(folder) + "\\tarnwick_nmh.exe", "MZ");
    Options options = no_options(Command::install);
    if (chrome) options.formats[0].ids = {std::string(CHROME_ID)};
    options.formats[1].ids = {std::string(ADDON_ID)};
    options.machine = machine;
    const Outcome outcome = tarnwick::install(options, folder, system);
    // A failed assertion only leaves this function: the test goes on with whatever was registered
    // so far, and this message is the one to read first.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  // The registration of a copy in `folder` whose files went: the host and the manifests.
  void copy_gone(std::string_view folder, bool machine = false) {
    // The registry values stay and still point into the folder. The folder itself is not entered
    // among the files, so the check takes it as gone; a case that wants it there but empty puts it
    // back as PathKind::folder.
    install_in(folder, machine);
    for (const char* name :
         {"tarnwick_nmh.exe", "com.tarnwick.nmh.chromium.json", "com.tarnwick.nmh.firefox.json"}) {
      files.erase(std::string(folder) + "\\" + name);
    }
  }
  // The installed manifest of the format with one member changed.
  void edit_manifest(std::string_view format, const char* member, JsonValue value) {
    // Any format name but chromium means the Firefox manifest. The manifest must have been
    // installed before, since its bytes are read without a test for their presence.
    const std::string_view path = format == "chromium" ? CHROMIUM_MANIFEST : FIREFOX_MANIFEST;
    JsonValue document = JsonValue::parse(*files.bytes(path));
    // Replaces the member or adds it, as the $schema row does. A braced list given as the value
    // becomes a JSON array, even with one string in it. dump() writes the document on one line, so
    // a case that depends on lines and columns edits the text itself.
    document[member] = std::move(value);
    files.put(path, document.dump());
  }
  void set_policy(RegRoot root, const std::string& key, std::string_view name, RegValue value) {
    // Writes to the 64-bit view of either root. The cases also use this for environment variables
    // and compatibility layers, which are named values in a key like any policy.
    registry.set({root, V64, key}, name, std::move(value));
  }
  // The policy that starts the host directly, for every browser that reads it.
  void start_directly() {
    // Each browser has a policy key of its own, so the policy must be set once for each. One
    // without a policy key is passed over, as there is nowhere to write it.
    for (const Browser& browser : browsers()) {
      if (browser.policies.key.empty()) continue;
      set_policy(HKLM, std::string(browser.policies.key), "NativeHostsExecutablesLaunchDirectly",
                 dword(1));
    }
  }
  // 1 is on and 2 is evaluation, as the cases use them: on, an unsigned host fails; in evaluation
  // it only warns.
  void turn_on_smart_app_control(std::uint32_t state = 1) {
    set_policy(HKLM, CI_POLICY, "VerifiedAndReputablePolicyState", dword(state));
  }
  // asked holds extension IDs to test beyond those registered, one list for each manifest format
  // in the order of Options::formats: the Chromium list first, then Firefox's. The version is the
  // one that the expected texts and the JSON show.
  CheckReport check(std::vector<std::vector<std::string>> asked = {}) {
    return run_check(system, CheckRequest{std::string(FOLDER), "1.2.2", std::move(asked)});
  }
};

// What one browser makes of a state: it starts the host, finds no registration, or fails at
// the given steps; and which steps warn.
struct Expect {
  // none and fails differ by whether a registration was found: none is not registered at all,
  // fails is registered and does not work.
  enum class State : std::uint8_t { works, none, fails } state;
  // Compared as one ordered list, so the kinds must stand in the order of the report's steps, and
  // all failing steps must be named.
  std::vector<StepKind> failing = {};
  // nullopt means the usual one: none when it works, else "not found"; "" not known.
  std::optional<std::string> answer = std::nullopt;
  std::vector<StepKind> warnings = {};
};

const Expect OK{Expect::State::works};
const Expect NONE{Expect::State::none};

Expect fails(std::vector<StepKind> steps, std::optional<std::string> answer = std::nullopt) {
  return Expect{Expect::State::fails, std::move(steps), std::move(answer)};
}
// Takes a copy, so that the shared OK stays without warnings.
Expect warns(Expect expect, std::vector<StepKind> warnings) {
  expect.warnings = std::move(warnings);
  return expect;
}

// Keeps the order of the steps and their repeats: a browser that passes over two keys gives
// registry twice, which the Edge row on values of the wrong type counts on.
std::vector<StepKind> with_verdict(const BrowserResult& result, Verdict verdict) {
  std::vector<StepKind> kinds;
  for (const Step& s : result.steps) {
    if (s.verdict == verdict) kinds.push_back(s.kind);
  }
  return kinds;
}

// Lists are compared as text so that a failed comparison prints the names of the steps, joined by
// a plus sign, instead of numbers. An empty list reads (none).
std::string kinds_text(const std::vector<StepKind>& kinds) {
  std::string out;
  for (StepKind kind : kinds) out += (out.empty() ? "" : "+") + std::string(step_name(kind));
  return out.empty() ? "(none)" : out;
}

// What a person never reads in the report: an error's debug form or a library's exception.
void expect_words_only(const std::string& text) {
  for (const std::string_view internal : {"Custom {", "Os {", "kind:", "[json.exception"}) {
    EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in:\n" << text;
  }
}

// The result is a reference into the report, which must outlive it. A name that the report lacks
// is a mistake in the test and throws, so no caller has to handle it.
const BrowserResult& result_of(const CheckReport& report, std::string_view name) {
  for (const BrowserResult& result : report.browsers) {
    if (result.browser->name == name) return result;
  }
  throw std::logic_error("no such browser");
}

// The failing steps are compared only for a browser expected to fail; the warnings and the answer
// are compared in every state. The rendered report goes into the messages about state and steps,
// so a failed row shows the whole check.
void expect_browser(const CheckReport& report, std::string_view name, const Expect& expect) {
  SCOPED_TRACE(std::string(name));
  const BrowserResult& result = result_of(report, name);
  const std::string shown = render_text(report);
  switch (expect.state) {
    case Expect::State::works:
      EXPECT_TRUE(result.works) << shown;
      break;
    case Expect::State::none:
      EXPECT_FALSE(result.registered) << shown;
      break;
    case Expect::State::fails:
      EXPECT_TRUE(result.registered && !result.works) << shown;
      EXPECT_EQ(kinds_text(with_verdict(result, Verdict::fail)), kinds_text(expect.failing))
          << shown;
      break;
  }
  EXPECT_EQ(kinds_text(with_verdict(result, Verdict::warn)), kinds_text(expect.warnings)) << shown;
  // Three cases: an answer given in the row is taken as it is, even an empty one for not known; a
  // browser that works answers nothing; any other is expected to give its own text for a host not
  // found.
  std::string answer = expect.answer.value_or("");
  if (!expect.answer && expect.state != Expect::State::works) {
    answer = std::string(result.browser->answers.not_found);
  }
  EXPECT_EQ(result.answer, answer);
  // Every failure and warning says how to fix it.
  for (const Step& s : result.steps) {
    if (s.verdict == Verdict::fail || s.verdict == Verdict::warn) {
      EXPECT_FALSE(s.fix.empty()) << step_name(s.kind) << ": " << s.found;
    }
  }
}

// What each browser of the table makes of one state: each browser a row names is held to its
// own expectation, every other one (a new browser included) to `others`.
template <class T>
struct PerBrowser {
  T others;
  std::vector<std::pair<std::string_view, T>> named = {};

  // Returns a longer copy, so calls chain and the value they start from stays as it was.
  // every(OK).but("Chrome", x) expects x of Chrome and OK of each other browser.
  [[nodiscard]] PerBrowser but(std::string_view browser, T expect) const {
    PerBrowser out = *this;
    out.named.emplace_back(browser, std::move(expect));
    return out;
  }
  // The first entry of a name wins, so a second one would be without effect; expect_names_browsers
  // refuses it. The reference points into this object.
  [[nodiscard]] const T& of(std::string_view browser) const {
    const auto found = std::ranges::find(named, browser, &std::pair<std::string_view, T>::first);
    return found == named.end() ? others : found->second;
  }
  // A row names browsers of the table, each at most once.
  void expect_names_browsers() const {
    // Without this a misspelt name would match no browser, its expectation would go untested, and
    // the browser meant would silently be held to others.
    for (const auto& [name, expect] : named) {
      EXPECT_EQ(std::ranges::count(browsers(), name, &Browser::name), 1) << name;
      EXPECT_EQ(std::ranges::count(named, name, &std::pair<std::string_view, T>::first), 1) << name;
    }
  }
};

template <class T>
PerBrowser<T> every(T expect) {
  return {std::move(expect)};
}

// setup runs on a new Machine before the one check of the row; status is the exit status that the
// whole report must have.
struct Case {
  const char* what;
  std::function<void(Machine&)> setup;
  PerBrowser<Expect> browsers;
  int status;
};

// In these rows the status is 0 when at least one browser is registered and none fails: Firefox
// alone gives 0, nothing at all gives 1. A warning by itself keeps the 0, unless it stands for
// something that could not be read, which gives 1 because the check cannot vouch for what the
// browser does.
TEST(Check, EveryBrowserOnEachRegistryAndFileState) {
  using enum StepKind;
  // The texts are Chrome's but the rows expect them of each Chromium browser, so the table must
  // give those browsers the same words. Firefox's text for a failed start is its own.
  const std::string blocked(browser_named("Chrome").answers.blocked);
  const std::string forbidden(browser_named("Chrome").answers.forbidden);
  const std::string exited(browser_named("Chrome").answers.host_is_folder);
  const std::string start_failed(browser_named("Chrome").answers.start_failed);
  const std::string firefox_start_failed(browser_named("Firefox").answers.start_failed);
  const Case cases[] = {
      {"nothing registered", [](Machine&) {}, every(NONE), 1},
      {"installed per user", [](Machine& m) { m.install(); }, every(OK), 0},
      {"installed per machine", [](Machine& m) { m.install(true); }, every(OK), 0},
      {"Firefox only", [](Machine& m) { m.install(false, false); },
       every(NONE).but("Firefox", OK), 0},
      {"relative manifest path",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY, sz("com.tarnwick.nmh.chromium.json"));
       },
       // The others read the Chromium or Edge key first.
       every(OK).but("Chrome", fails({manifest_path})), 1},
      {"an empty value ends Chrome's search as a path",
       [](Machine& m) {
         m.install(true);
         // Chromium takes an empty string as a registration found and stops there, so the good one
         // in HKLM is hidden. After a per-machine install the keys that Chromium, Edge and Brave
         // read earlier in HKCU do not exist, so they reach Chrome's key too. Firefox passes over
         // an empty value, as a later row shows.
         m.registry.set_default(HKCU, V64, CHROME_KEY, sz(""));
       },
       every(fails({manifest_path, shadowing})).but("Firefox", OK), 1},
      {"REG_EXPAND_SZ whose variable is set",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                expand_sz("%TARNWICK%\\com.tarnwick.nmh.chromium.json",
                                          std::string(CHROMIUM_MANIFEST)));
       },
       every(OK), 0},
      {"REG_EXPAND_SZ whose variable is not set",
       [](Machine& m) {
         m.install();
         // Without the variable the expanded text is the raw one, so the path begins with a
         // percent sign instead of a drive, and the step that judges the path fails.
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                expand_sz("%TARNWICK%\\com.tarnwick.nmh.chromium.json",
                                          "%TARNWICK%\\com.tarnwick.nmh.chromium.json"));
       },
       every(OK).but("Chrome", fails({manifest_path})), 1},
      {"REG_EXPAND_SZ, which Firefox passes over",
       [](Machine& m) {
         // Set up by hand instead of with install, so that no Chromium browser is registered and
         // Firefox's only registration is the expandable value. The manifest is good, which leaves
         // the type of the value as the one thing wrong.
         m.files.put(FIREFOX_MANIFEST,
                     *manifest_text(format_named("firefox"), HOST, {{std::string(ADDON_ID)}}));
         m.registry.set_default(
             HKCU, V64, MOZILLA_KEY,
             expand_sz(std::string(FIREFOX_MANIFEST), std::string(FIREFOX_MANIFEST)));
       },
       // The user meant it, and Firefox answers "not found": a failure, not a warning.
       every(NONE).but("Firefox", fails({registry})), 1},
      {"missing manifest",
       [](Machine& m) {
         m.install();
         // One file serves all Chromium browsers, so each of them fails although their registry
         // keys are untouched.
         m.files.erase(CHROMIUM_MANIFEST);
       },
       every(fails({manifest_file})).but("Firefox", OK), 1},
      {"a byte-order mark, which every browser takes",
       [](Machine& m) {
         m.install();
         m.files.put(CHROMIUM_MANIFEST, "\xEF\xBB\xBF" + *m.files.bytes(CHROMIUM_MANIFEST));
         m.files.put(FIREFOX_MANIFEST, "\xEF\xBB\xBF" + *m.files.bytes(FIREFOX_MANIFEST));
       },
       every(OK), 0},
      {"a comment after the byte-order mark, which Firefox refuses",
       [](Machine& m) {
         m.install();
         m.files.put(CHROMIUM_MANIFEST, "\xEF\xBB\xBF// by hand\n" + *m.files.bytes(CHROMIUM_MANIFEST));
         m.files.put(FIREFOX_MANIFEST, "\xEF\xBB\xBF// by hand\n" + *m.files.bytes(FIREFOX_MANIFEST));
       },
       every(OK).but("Firefox", fails({json})), 1},
      {"a member of no browser's, which Firefox refuses",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "$schema", "https://example.com/schema.json");
         m.edit_manifest("firefox", "$schema", "https://example.com/schema.json");
       },
       every(OK).but("Firefox", fails({fields})), 1},
      {"a lone surrogate escape, which only Firefox takes",
       [](Machine& m) {
         m.install();
         for (const std::string_view manifest : {CHROMIUM_MANIFEST, FIREFOX_MANIFEST}) {
           std::string text = *m.files.bytes(manifest);
           text.insert(text.find('{') + 1, R"("description": "\ud800",)");
           m.files.put(manifest, text);
         }
       },
       every(fails({json})).but("Firefox", OK), 1},
      {"an add-on entry that is no ID",
       [](Machine& m) {
         m.install();
         // One bad entry makes Firefox refuse the whole manifest, the good entry beside it
         // included. The Chromium browsers differ: a later test has them only warn about a bad
         // entry beside a good one.
         m.edit_manifest("firefox", "allowed_extensions", {"tarnwick", std::string(ADDON_ID)});
       },
       every(OK).but("Firefox", fails({fields})), 1},
      {"only an origin of any scheme, which lets no extension in",
       [](Machine& m) {
         m.install();
         // The manifest is well formed and read, but no extension matches the entry, so the
         // browser answers that access is forbidden, not that no host was found.
         m.edit_manifest("chromium", "allowed_origins", {"*://abcdefghijklmnopabcdefghijklmnop/"});
       },
       every(fails({fields}, forbidden)).but("Firefox", OK), 1},
      {"name mismatch",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "name", "com.tarnwick.host");
         m.edit_manifest("firefox", "name", "com.tarnwick.host");
       },
       every(fails({fields})), 1},
      {"origin without the trailing slash",
       [](Machine& m) {
         m.install();
         // This entry makes the manifest itself invalid, so the answer is the usual not found.
         // Compare the next row, where an empty list is valid and the answer is forbidden.
         m.edit_manifest("chromium", "allowed_origins",
                         {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"});
       },
       every(fails({fields})).but("Firefox", OK), 1},
      {"no origin at all",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "allowed_origins", JsonValue::array());
       },
       every(fails({fields}, forbidden)).but("Firefox", OK), 1},
      {"host missing",
       [](Machine& m) {
         m.install();
         m.files.erase(HOST);
       },
       every(fails({host})), 1},
      {"host is a folder",
       [](Machine& m) {
         m.install();
         // The Chromium browsers have a text of their own for a host that is a folder; Firefox
         // answers as for a host that is not found. put replaces the program that install_in
         // placed at the same path.
         m.files.put(HOST, "", PathKind::folder);
       },
       every(fails({host}, exited)).but("Firefox", fails({host})), 1},
      {"host is a link, which only Firefox refuses",
       [](Machine& m) {
         m.install();
         m.files.put(HOST, "", PathKind::reparse_point);
       },
       every(OK).but("Firefox", fails({host})), 1},
      {"relative host path, resolved against the manifest's folder",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "path", "tarnwick_nmh.exe");
         m.edit_manifest("firefox", "path", "..\\Tarnwick/tarnwick_nmh.exe");
         // The fake files are found by the text of their path, without resolving dots. This entry
         // is where Firefox's relative path leads: joined to the manifest's folder, with the slash
         // turned into a backslash and the two dots left in place.
         m.files.put("C:\\Tarnwick\\..\\Tarnwick\\tarnwick_nmh.exe", "MZ");
       },
       every(OK), 0},
      {"stale HKCU value shadowing a good HKLM one",
       [](Machine& m) {
         m.install(true);
         // Shadowing is expected beside the missing file because the hidden registration in HKLM
         // would work. In the row on a relative path Chrome has no second registration, and only
         // the path fails.
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
         m.registry.set_default(HKCU, V64, MOZILLA_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.firefox.json"));
       },
       // Chromium, Edge and Brave read their own HKCU keys first, and find nothing there.
       every(fails({manifest_file, shadowing})), 1},
      {"a value of the wrong type or too long is passed over",
       [](Machine& m) {
         m.install(true);
         // Both are passed over, not taken as found: one is no string, the other has 1103
         // characters. Chrome, Chromium and Brave meet one of the two keys and warn once, though
         // HKCU shows it in both views; Edge meets both and warns twice. HKLM then serves them
         // all.
         m.registry.set_default(HKCU, V64, CHROME_KEY, dword(1));
         m.registry.set_default(HKCU, V64, EDGE_KEY, sz("C:\\" + std::string(1100, 'x')));
       },
       // Edge reads both keys.
       every(warns(OK, {registry}))
           .but("Edge", warns(OK, {registry, registry}))
           .but("Firefox", OK),
       0},
      {"HKLM's 32-bit view comes before its 64-bit view",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKLM, V32, CHROME_KEY,
                                sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
       },
       // Chromium, Edge and Brave, too, read every key of the 32-bit view before the 64-bit one.
       every(fails({manifest_file, shadowing})).but("Firefox", OK), 1},
      {"Chromium, Edge and Brave read the Chromium key before Chrome's",
       [](Machine& m) {
         m.install();
         // Edge's own key comes before Chromium's, so it has to go for Edge to meet the stale
         // value. Chrome reads only its own key, which is still good and is what the others have
         // hidden from them.
         m.registry.set_default(HKCU, V64, CHROMIUM_KEY, sz("C:\\Old\\x.json"));
         (void)m.registry.delete_key({HKCU, V64, EDGE_KEY});
       },
       every(fails({manifest_file, shadowing})).but("Chrome", OK).but("Firefox", OK), 1},
      {"Edge reads every key of HKCU before HKLM",
       [](Machine& m) {
         m.install(true);
         m.registry.set_default(HKCU, V64, CHROME_KEY, sz("C:\\Old\\x.json"));
       },
       every(fails({manifest_file, shadowing})).but("Firefox", OK), 1},
      {"Firefox reads forward slashes as backslashes",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, MOZILLA_KEY,
                                sz("C:/Tarnwick/com.tarnwick.nmh.firefox.json"));
       },
       every(OK), 0},
      {"blocklist * in HKLM",
       [](Machine& m) {
         m.install();
         // A list policy is a subkey whose values are named by number. The key is Chrome's, and
         // the other browsers read policies under their own keys, so they are not touched.
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1", sz("*"));
       },
       every(OK).but("Chrome", fails({policy}, blocked)), 1},
      {"blocklist * with the host in the allowlist",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1", sz("*"));
         // The two lists may stand in different roots, and the host need not be the first entry. A
         // blocklist of * gives way to an allowlist that names the host.
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("other.host"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "2",
                        sz("com.tarnwick.nmh"));
       },
       every(OK), 0},
      {"HKLM's allowlist decides over HKCU's",
       [](Machine& m) {
         m.install();
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1",
                        sz("com.tarnwick.nmh"));
         // An allowlist in HKLM replaces the one in HKCU whole, entries are not added up: the host
         // is only in the user's, so it stays blocked. The blocklist comes from HKCU, since HKLM
         // has none.
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("other.host"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("com.tarnwick.nmh"));
       },
       every(OK).but("Chrome", fails({policy}, blocked)), 1},
      {"user-level hosts off, registered per user",
       [](Machine& m) {
         m.install();
         // Chrome then skips HKCU, where the only registration is, so the registry step fails; the
         // policy step adds a warning.
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(0));
       },
       every(OK).but("Chrome", warns(fails({registry}), {policy})), 1},
      {"user-level hosts off, registered per machine",
       [](Machine& m) {
         m.install(true);
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(0));
       },
       every(OK).but("Chrome", warns(OK, {policy})), 0},
      // What the user meant but the browser cannot use is a failure for every browser.
      {"a registration the browsers pass over, and nothing else",
       [](Machine& m) {
         // Nothing is installed, so this one value is all that the Chromium browsers find; each of
         // them reads Chrome's key. A registration that is there but cannot be used is a failure,
         // where no registration at all would be none.
         m.registry.set_default(HKCU, V64, CHROME_KEY, dword(1));
         m.registry.set_default(HKCU, V64, MOZILLA_KEY, sz(""));
       },
       every(fails({registry})), 1},
      // Policies, in every form the browsers read.
      {"Brave's own policy blocks the host",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, "SOFTWARE\\Policies\\BraveSoftware\\Brave\\NativeMessagingBlocklist"},
                        "1", sz("com.tarnwick.nmh"));
       },
       every(OK).but("Brave", fails({policy}, blocked)), 1},
      {"a blocklist held as a JSON list in one string",
       [](Machine& m) {
         m.install();
         // The list has a comma before its closing bracket and still has to block: the policy
         // reader is more lenient than strict JSON.
         m.set_policy(HKCU, CHROME_POLICY, "NativeMessagingBlocklist", sz(R"(["*",])"));
       },
       every(OK).but("Chrome", fails({policy}, blocked)), 1},
      {"a JSON-list blocklist with the host in a JSON-list allowlist",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingBlocklist", sz(R"(["*"])"));
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingAllowlist",
                      sz(R"(["other.host", "com.tarnwick.nmh"])"));
       },
       every(OK), 0},
      {"a JSON-list blocklist with the host in an allowlist subkey",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingBlocklist", sz(R"(["*"])"));
         m.registry.set({HKCU, V64, CHROME_POLICY + "\\NativeMessagingAllowlist"}, "1",
                        sz("com.tarnwick.nmh"));
       },
       every(OK), 0},
      {"a list whose value names are not numbers counts for nothing",
       [](Machine& m) {
         m.install();
         // The value name all is not a number, so the star does not count and Chrome is expected
         // to work without even a warning.
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "all",
                        sz("*"));
       },
       every(OK), 0},
      {"a list policy that is no list is ignored, and said",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingBlocklist", sz("*"));
       },
       every(OK).but("Chrome", warns(OK, {policy})), 0},
      {"both forms of one list, saying different things",
       [](Machine& m) {
         m.install();
         // The string blocks everything, the subkey another host only. Chrome is expected to be
         // blocked, so the string decides, and the warning tells the user that the two disagree.
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingBlocklist", sz(R"(["*"])"));
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"}, "1",
                        sz("other.host"));
       },
       every(OK).but("Chrome", warns(fails({policy}, blocked), {policy})), 1},
      {"user-level hosts off as the string \"0\"",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, CHROME_POLICY, "NativeMessagingUserLevelHosts", sz("0"));
       },
       every(OK).but("Chrome", warns(fails({registry}), {policy})), 1},
      {"HKLM's policy beats HKCU's",
       [](Machine& m) {
         m.install();
         // HKLM's value of 1 settles it, so the 0 in HKCU neither hides the registration nor leads
         // to a warning.
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(1));
         m.set_policy(HKCU, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(0));
       },
       every(OK), 0},
      {"the old name of the blocklist, which current browsers ignore",
       [](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlacklist"}, "1", sz("*"));
       },
       every(OK), 0},
      // Reads that fail are said, and what the browser does is then not known: status 1.
      {"an unreadable policy key",
       [](Machine& m) {
         m.install();
         // The registration and the host are good, so Chrome counts as working, but a policy that
         // cannot be read might forbid it: hence the warning and status 1.
         m.registry.make_unreadable({HKLM, V64, CHROME_POLICY});
       },
       every(OK).but("Chrome", warns(OK, {policy})), 1},
      {"an unreadable policy list",
       [](Machine& m) {
         m.install();
         m.registry.make_unreadable({HKLM, V64, CHROME_POLICY + "\\NativeMessagingBlocklist"});
       },
       every(OK).but("Chrome", warns(OK, {policy})), 1},
      {"an unreadable host key",
       [](Machine& m) {
         m.install(true);
         // The search goes on past the unreadable key and finds the registration in HKLM, which is
         // why all still work. After a per-machine install the three other Chromium browsers have
         // no earlier key in HKCU to stop at, so they come to Chrome's as well.
         m.registry.make_unreadable({HKCU, V64, CHROME_KEY});
       },
       // Every Chromium browser reads Chrome's key at last.
       every(warns(OK, {registry})).but("Firefox", OK), 1},
      {"a manifest that cannot be looked at",
       [](Machine& m) {
         m.install();
         // hide makes the very look at the file fail, lock leaves it visible and fails the
         // reading. Both end in the manifest_file step, as the browser gets no manifest either
         // way.
         m.files.hide(FIREFOX_MANIFEST);
       },
       every(OK).but("Firefox", fails({manifest_file})), 1},
      {"a manifest that cannot be read",
       [](Machine& m) {
         m.install();
         m.files.lock(CHROMIUM_MANIFEST);
       },
       every(fails({manifest_file})).but("Firefox", OK), 1},
      {"a host that cannot be looked at",
       [](Machine& m) {
         m.install();
         m.files.hide(HOST);
       },
       every(fails({host})), 1},
      // What Windows decides about a start: cmd.exe's only where a browser runs it.
      {"COMSPEC set neither for the user nor for the system",
       [](Machine& m) {
         m.install();
         // Clears the whole system environment; the user's has no ComSpec either. Firefox starts
         // the host without cmd.exe and is not touched by any of the COMSPEC rows.
         m.registry.make_key({HKLM, V64, SYSTEM_ENVIRONMENT}).values.clear();
       },
       every(fails({start}, start_failed)).but("Firefox", OK), 1},
      {"the user's COMSPEC, which beats the system's, names a missing program",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, USER_ENVIRONMENT, "ComSpec", sz("C:\\nowhere\\cmd.exe"));
       },
       every(fails({start}, start_failed)).but("Firefox", OK), 1},
      {"the system's COMSPEC is wrong, the user's is right",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, SYSTEM_ENVIRONMENT, "ComSpec", sz("C:\\nowhere\\cmd.exe"));
         m.set_policy(HKCU, USER_ENVIRONMENT, "ComSpec", sz(std::string(CMD)));
       },
       every(OK), 0},
      {"COMSPEC names another program than cmd.exe",
       [](Machine& m) {
         m.install();
         m.files.put("C:\\Tools\\tcc.exe", "MZ");
         // A program that exists but is not cmd.exe may or may not understand the browser's
         // command line, so this warns; a path to nothing, two rows above, fails.
         m.set_policy(HKCU, USER_ENVIRONMENT, "ComSpec", sz("C:\\Tools\\tcc.exe"));
       },
       every(warns(OK, {start})).but("Firefox", OK), 0},
      {"the user's environment cannot be read",
       [](Machine& m) {
         m.install();
         m.registry.make_unreadable({HKCU, V64, USER_ENVIRONMENT});
       },
       every(warns(OK, {start})).but("Firefox", OK), 1},
      {"DisableCMD 1 for the user",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, SYSTEM_POLICIES, "DisableCMD", dword(1));
       },
       every(fails({start}, start_failed)).but("Firefox", OK), 1},
      // What value 2 does to cmd.exe /d /s /c is not established: a look, and the probe.
      {"DisableCMD 2 for the machine",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, SYSTEM_POLICIES, "DisableCMD", dword(2));
       },
       every(warns(OK, {start})).but("Firefox", OK), 0},
      {"DisableCMD 0", [](Machine& m) {
         m.install();
         m.set_policy(HKLM, SYSTEM_POLICIES, "DisableCMD", dword(0));
       },
       every(OK), 0},
      {"a browser that starts the host directly needs neither COMSPEC nor the prompt",
       [](Machine& m) {
         m.install();
         m.start_directly();
         // Either of these two settings alone makes the start fail in the rows above. With the
         // host started directly neither is to be mentioned, not even as a warning.
         m.set_policy(HKCU, USER_ENVIRONMENT, "ComSpec", sz("C:\\nowhere\\cmd.exe"));
         m.set_policy(HKCU, SYSTEM_POLICIES, "DisableCMD", dword(1));
       },
       every(OK), 0},
      {"cmd.exe flagged to run as administrator",
       [](Machine& m) {
         m.install();
         // Windows keeps the layers of a program in a value named by its path. RUNASADMIN makes it
         // ask for elevation, which the browser's start cannot give, so the start through cmd.exe
         // fails.
         m.set_policy(HKCU, LAYERS, CMD, sz("~ RUNASADMIN"));
       },
       every(fails({start}, start_failed)).but("Firefox", OK), 1},
      {"the host flagged to run as administrator, for every user",
       [](Machine& m) {
         m.install();
         // Here the host is flagged, which each way of starting meets, so Firefox fails too. The
         // flag stands last among other words and has to be found there; the row with WIN7RTM
         // alone shows that a layer as such is no fault.
         m.set_policy(HKLM, LAYERS, HOST, sz("$ WIN7RTM RUNASADMIN"));
       },
       every(fails({start}, start_failed)).but("Firefox", fails({start}, firefox_start_failed)),
       1},
      {"another compatibility layer on the host", [](Machine& m) {
         m.install();
         m.set_policy(HKCU, LAYERS, HOST, sz("~ WIN7RTM"));
       },
       every(OK), 0},
      {"Smart App Control on, the host unsigned",
       [](Machine& m) {
         m.install();
         m.turn_on_smart_app_control();
       },
       every(fails({start}, start_failed)).but("Firefox", fails({start}, firefox_start_failed)),
       1},
      {"Smart App Control on, the host's signature not trusted",
       [](Machine& m) {
         m.install();
         m.turn_on_smart_app_control();
         m.files.sign(HOST, Signature{SignatureState::not_trusted, 0x800B0109});
       },
       every(fails({start}, start_failed)).but("Firefox", fails({start}, firefox_start_failed)),
       1},
      {"Smart App Control on, the host signed",
       [](Machine& m) {
         m.install();
         m.turn_on_smart_app_control();
         m.files.sign(HOST, Signature{SignatureState::valid, 0});
       },
       every(OK), 0},
      {"Smart App Control in evaluation, the host unsigned",
       [](Machine& m) {
         m.install();
         m.turn_on_smart_app_control(2);
       },
       every(warns(OK, {start})), 0},
      {"Smart App Control on, the host's signature cannot be checked",
       [](Machine& m) {
         m.install();
         m.turn_on_smart_app_control();
         m.files.sign(HOST, std::unexpected(testing::access_denied()));
       },
       every(warns(OK, {start})), 1},
      // Rules that may refuse the host are information: the probes show what they do.
      {"AppLocker rules", [](Machine& m) {
         m.install();
         // The step for such rules has the verdict info, which the lists of failures and warnings
         // leave out, so the row expects plain OK.
         m.registry.make_key({HKLM, V64, APPLOCKER + "\\Exe\\{rule-1}"});
         m.set_policy(HKLM, APPLOCKER + "\\Exe", "EnforcementMode", dword(1));
       },
       every(OK), 0},
      {"Software Restriction Policies that disallow by default", [](Machine& m) {
         m.install();
         m.set_policy(HKLM, SAFER, "DefaultLevel", dword(0));
       },
       every(OK), 0},
      {"AppLocker's rules cannot be read",
       [](Machine& m) {
         m.install();
         m.registry.make_unreadable({HKLM, V64, APPLOCKER});
       },
       every(warns(OK, {start})), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.setup(machine);
    const CheckReport report = machine.check();
    c.browsers.expect_names_browsers();
    // Loops over the table and not over the row, so that browsers the row does not name are held
    // to its default.
    for (const Browser& browser : browsers()) {
      expect_browser(report, browser.name, c.browsers.of(browser.name));
    }
    EXPECT_EQ(report.exit_status, c.status) << render_text(report);
    expect_words_only(render_text(report));
    expect_words_only(render_text(report, true));
  }
}

// What a problem says and the fix it prints, for the causes a user meets: the cause in
// words, and a command that can be pasted as it stands.
TEST(Check, EachCauseIsSaidInWordsWithAFixToPaste) {
  const std::string repair = "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" repair";
  const std::string forbidden(browser_named("Chrome").answers.forbidden);
  const std::string chrome_manifest(CHROMIUM_MANIFEST);
  const std::string start_failed(browser_named("Chrome").answers.start_failed);
  struct Case {
    const char* what;
    std::function<void(Machine&)> setup;
    std::string_view browser;  // whose first problem, or "application"
    std::string headline;      // in the problem's cause, or what its step found
    std::string words;         // in the fix's words; "" for none
    std::string command;       // the fix's command, exactly; "" for none
    std::string answer = "";   // what the browser answers, when not the usual
    std::vector<std::vector<std::string>> asked = {};
    int status = 1;  // a warning alone leaves the status 0
  };
  const Case cases[] = {
      {"a moved folder", [](Machine& m) { m.copy_gone("C:\\Old"); }, "Firefox",
       "the registration points to \"C:\\Old\", which no longer exists: the folder was moved, "
       "renamed or deleted; this copy is in \"C:\\Tarnwick\"",
       "", repair},
      {"a moved folder registered for every user", [](Machine& m) { m.copy_gone("C:\\Old", true); },
       "Chrome", "which no longer exists",
       "from an administrator command prompt:", repair + " --machine"},
      {"a folder left empty",
       [](Machine& m) {
         m.copy_gone("C:\\Old");
         // The folder is put back as an entry of its own, which changes the cause from a folder
         // that is gone to one that holds neither file.
         m.files.put("C:\\Old", "", PathKind::folder);
       },
       "Chrome",
       "the registration points to \"C:\\Old\", which holds neither the manifest nor "
       "tarnwick_nmh.exe: the program was moved or deleted; this copy is in \"C:\\Tarnwick\"",
       "", repair},
      {"another copy that lost its manifest mends itself",
       [](Machine& m) {
         m.install_in("C:\\Other");
         m.files.put("C:\\Other", "", PathKind::folder);
         // The other copy still has its tarnwick_nmh_ctl.exe, so the command runs that one.
         // Repairing from this copy would move the registration to another folder.
         m.files.put("C:\\Other\\tarnwick_nmh_ctl.exe", "MZ");
         m.files.erase("C:\\Other\\com.tarnwick.nmh.chromium.json");
       },
       "Chrome",
       "the registration belongs to the copy in \"C:\\Other\", which has lost the manifest", "",
       "\"C:\\Other\\tarnwick_nmh_ctl.exe\" repair"},
      {"a manifest deleted beside this copy",
       [](Machine& m) {
         m.install();
         m.files.erase(CHROMIUM_MANIFEST);
       },
       "Edge", "\"C:\\Tarnwick\\com.tarnwick.nmh.chromium.json\" does not exist", "", repair},
      {"this copy without its host",
       [](Machine& m) {
         m.copy_gone("C:\\Old");
         // Two things are wrong: the registration points to a folder that is gone, and this copy
         // could not take over because it lacks the host. So the words ask for the host first, and
         // the command comes after them.
         m.files.erase(HOST);
       },
       "Chrome", "which no longer exists",
       "put tarnwick_nmh.exe from the release package back beside tarnwick_nmh_ctl.exe in "
       "\"C:\\Tarnwick\", then run:",
       repair},
      {"a variable in the manifest's path",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "path", "%LOCALAPPDATA%\\Tarnwick\\tarnwick_nmh.exe");
       },
       "Chrome",
       "the manifest's \"path\" holds %LOCALAPPDATA%, which browsers do not expand: they look "
       "for a folder named \"%LOCALAPPDATA%\"",
       "", repair},
      {"quotation marks in the manifest's path",
       [](Machine& m) {
         m.install();
         m.edit_manifest("firefox", "path", "\"C:\\Tarnwick\\tarnwick_nmh.exe\"");
       },
       "Firefox", "the manifest's \"path\" is in quotation marks", "", repair},
      {"the host gone from this copy",
       [](Machine& m) {
         m.install();
         m.files.erase(HOST);
       },
       "Firefox", "\"C:\\Tarnwick\\tarnwick_nmh.exe\" does not exist",
       "put tarnwick_nmh.exe from the release package back in \"C:\\Tarnwick\"", ""},
      {"a trailing comma",
       [chrome_manifest](Machine& m) {
         m.install();
         std::string text = *m.files.bytes(chrome_manifest);
         // Finds the end of the origin's line and puts the comma behind the closing quotation
         // mark. The origin with its marks has 54 characters; column 59 follows with the
         // manifest's indent of four. The file must keep its CRLF line ends for the search to hit.
         text.insert(text.find("/\"\r\n") + 2, ",");
         m.files.put(chrome_manifest, text);
       },
       "Brave",
       "\"C:\\Tarnwick\\com.tarnwick.nmh.chromium.json\" is not JSON as Chrome, Chromium, Edge "
       "and Brave read it: line 7, column 59: a comma before ']': JSON allows none there",
       "", repair},
      {"a manifest saved as Notepad's \"Unicode\"",
       [](Machine& m) {
         m.install();
         // A byte-order mark and then each byte followed by a zero. That is UTF-16 only for ASCII
         // text, so the installed manifest may hold nothing else.
         std::string utf16 = "\xFF\xFE";
         const std::string utf8 = *m.files.bytes(FIREFOX_MANIFEST);
         for (const char c : utf8) {
           utf16 += c;
           utf16 += '\0';
         }
         m.files.put(FIREFOX_MANIFEST, utf16);
       },
       "Firefox",
       "is not JSON as Firefox reads it: the file is saved as UTF-16 (what Notepad calls "
       "\"Unicode\"); browsers read a manifest as UTF-8 only",
       "", repair},
      {"an ID no extension can have, alone",
       [](Machine& m) {
         m.install();
         // 31 capital letters: wrong in length and in case. As the only entry it leaves the host
         // open to nobody, so this is a failure with the forbidden answer, and the words leave the
         // ID for the user to fill in.
         m.edit_manifest("chromium", "allowed_origins",
                         {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNO/"});
       },
       "Chrome",
       "allowed_origins: \"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNO/\" names an ID "
       "that no extension can have (an extension ID is 32 letters from a to p (lower case); "
       "this one has 31 characters), so no extension may use the host",
       "in place of ID: \"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome ID", "", forbidden},
      {"an ID no extension can have, beside a good one",
       [](Machine& m) {
         m.install();
         // This ID has the right length but ends in q, one past the last letter allowed. A good
         // entry stands beside it, so the browser works and the fault is a warning with status 0.
         // The command names just the good ID, which drops the bad one.
         m.edit_manifest(
             "chromium", "allowed_origins",
             {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", chrome_origin(CHROME_ID)});
       },
       "Chromium",
       "names an ID that no extension can have (an extension ID is 32 letters from a to p "
       "(lower case); this one has 32 characters); an extension it was meant for gets "
       "\"Access to the specified native messaging host is forbidden.\"",
       "or keep only the others:",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome " + std::string(CHROME_ID),
       "",
       {},
       0},
      {"an entry that matches no extension, beside a good one",
       [](Machine& m) {
         m.install();
         m.edit_manifest("chromium", "allowed_origins",
                         {"*://abcdefghijklmnopabcdefghijklmnop/", chrome_origin(CHROME_ID)});
       },
       "Edge",
       "\"*://abcdefghijklmnopabcdefghijklmnop/\" matches no extension",
       "or keep only the others:",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome " + std::string(CHROME_ID),
       "",
       {},
       0},
      {"an add-on ID Firefox would not take",
       [](Machine& m) {
         m.install();
         // The answer here is not found, not forbidden as for a Chromium origin: Firefox refuses
         // the manifest as a whole.
         m.edit_manifest("firefox", "allowed_extensions", {"tarnwick-at-example.com"});
       },
       "Firefox",
       "the entry \"tarnwick-at-example.com\" in \"allowed_extensions\" is not an add-on ID",
       "in place of ID: \"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --firefox ID", "",
       "No such native application com.tarnwick.nmh"},
      {"a field fault is mended with the IDs the manifest holds",
       [](Machine& m) {
         m.install();
         // The manifest can still be read, so the IDs in it can go into the command; the user need
         // not look them up.
         m.edit_manifest("chromium", "type", "pipe");
       },
       "Chrome", "\"type\" is not \"stdio\"", "",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome " + std::string(CHROME_ID)},
      {"nothing registered", [](Machine&) {}, "Firefox",
       "com.tarnwick.nmh is registered for no browser, for this user or for every user",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome ID --firefox ID", ""},
      {"a REG_EXPAND_SZ whose variable is not set",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, CHROME_KEY,
                                expand_sz("%TARNWICK%\\com.tarnwick.nmh.chromium.json",
                                          "%TARNWICK%\\com.tarnwick.nmh.chromium.json"));
       },
       "Chrome", "the key's value names %TARNWICK%, which is not set here",
       "set TARNWICK, or write the key's value anew:", repair},
      {"a value of another type",
       [](Machine& m) {
         m.install();
         m.registry.set_default(HKCU, V64, MOZILLA_KEY, dword(1));
       },
       "Firefox",
       "the default value of HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh is "
       "REG_DWORD, which is not read as a path, so it is passed over, and no other registration "
       "is found",
       "", repair},
      {"a per-user registration the policy hides",
       [](Machine& m) {
         m.install();
         // The registration is good but per user, and the policy hides those from Chrome. So the
         // command registers again with --machine, which writes to HKLM and needs an
         // administrator.
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(0));
       },
       "Chrome", "which the policy NativeMessagingUserLevelHosts makes Chrome skip",
       "from an administrator command prompt:",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --machine --chrome " +
           std::string(CHROME_ID)},
      {"an extension asked about that may not use the host",
       [](Machine& m) { m.install(); },
       "Chrome",
       "allowed_origins does not name chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/: that "
       "extension gets \"Access to the specified native messaging host is forbidden.\"",
       "to let it in too, run:",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --chrome " + std::string(CHROME_ID) +
           " --chrome ponmlkjihgfedcbaponmlkjihgfedcba",
       forbidden,
       {{"ponmlkjihgfedcbaponmlkjihgfedcba"}, {}}},
      {"an add-on asked about that may not use the host",
       [](Machine& m) { m.install(); },
       "Firefox",
       "allowed_extensions does not name other@example.com",
       "to let it in too, run:",
       "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" install --firefox tarnwick@example.com --firefox "
       "other@example.com",
       "",
       {{}, {"other@example.com"}}},
      // What Windows decides about a start: the command on a line of its own.
      {"the command prompt disabled",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, SYSTEM_POLICIES, "DisableCMD", dword(1));
       },
       "Edge",
       "DisableCMD is 1 in HKCU\\SOFTWARE\\Policies\\Microsoft\\Windows\\System: the command "
       "prompt and its scripts are disabled, so cmd.exe does not start the host",
       "ask the administrator to turn on the policy that starts the host without cmd.exe",
       R"(reg add "HKLM\SOFTWARE\Policies\Microsoft\Edge" /v NativeHostsExecutablesLaunchDirectly )"
       R"(/t REG_DWORD /d 1 /f)",
       start_failed},
      {"a COMSPEC that names a missing program",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, USER_ENVIRONMENT, "ComSpec", sz("C:\\nowhere\\cmd.exe"));
       },
       "Chrome",
       "COMSPEC is \"C:\\nowhere\\cmd.exe\" (from HKCU\\Environment), which does not exist, so "
       "the browser cannot start cmd.exe",
       "then sign out and in again and restart the browser:",
       R"(reg add "HKCU\Environment" /v ComSpec /t REG_EXPAND_SZ /d "%SystemRoot%\system32\cmd.exe" /f)",
       start_failed},
      {"cmd.exe flagged to run as administrator for every user",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, LAYERS, CMD, sz("~ RUNASADMIN"));
       },
       "Brave", "has the compatibility layer RUNASADMIN in HKLM", "from an administrator prompt:",
       R"(reg delete "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers" )"
       R"(/v "C:\Windows\system32\cmd.exe" /f)",
       start_failed},
      {"the application on this console's TARNWICK_IPC_DIR",
       [](Machine& m) {
         m.install();
         // The pipe's name comes from this value with the colon and the backslashes turned into
         // underscores: C:\ipc\a gives C__ipc_a. The application is served only there, while a
         // browser started by Windows has no such variable and looks for the name made from the
         // user name.
         m.probes.environment["TARNWICK_IPC_DIR"] = "C:\\ipc\\a";
         m.probes.other_pipes.emplace("\\\\.\\pipe\\tarnwick-nmh-C__ipc_a", IoResult<void>{});
       },
       "application",
       "the application and the browser see different values of TARNWICK_IPC_DIR: a browser "
       "started from the Start menu has none (neither HKCU\\Environment nor the system's "
       "environment sets it), so the user name decides; in this console it is \"C:\\ipc\\a\"",
       "or give every program the value it has in this console, then restart the browser:",
       "setx TARNWICK_IPC_DIR C:\\ipc\\a"},
      {"the application on a TARNWICK_IPC_DIR that only the system lists",
       [](Machine& m) {
         m.install();
         // Three names are in play: the browser would use b, this console the user name, and the
         // application serves a. Neither value leads to a; it is found among the pipes of the
         // system.
         m.registry.set({HKCU, V64, "Environment"}, "TARNWICK_IPC_DIR", sz("b"));
         m.probes.other_pipes.emplace("\\\\.\\pipe\\tarnwick-nmh-a", IoResult<void>{});
       },
       "application", "a browser started from the Start menu has \"b\", from HKCU\\Environment",
       "start the Tarnwick application from the Start menu", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    c.setup(machine);
    const CheckReport report = machine.check(c.asked);
    const std::string text = render_text(report);
    expect_words_only(text);
    expect_words_only(render_text(report, true));
    EXPECT_EQ(report.exit_status, c.status) << text;
    const Step* problem = nullptr;
    if (c.browser == "application") {
      // The application's probe comes last, after those of the host's starts. The pointer is into
      // report, which lives to the end of the loop's body.
      problem = &report.probes.back();
    } else {
      const BrowserResult& result = result_of(report, c.browser);
      // The failure that decides, else the first warning.
      auto first = std::ranges::find_if(result.steps,
                                        [](const Step& s) { return s.verdict == Verdict::fail; });
      if (first == result.steps.end()) {
        first = std::ranges::find_if(result.steps,
                                     [](const Step& s) { return s.verdict == Verdict::warn; });
      }
      ASSERT_NE(first, result.steps.end()) << text;
      problem = &*first;
      // An empty answer in a row means that it is not compared, not that none is expected.
      if (!c.answer.empty()) {
        EXPECT_EQ(result.answer, c.answer);
      }
    }
    // The cause is what the text prints as headline; a step without one is headed by what it
    // found. Whichever it is must also stand in the rendered text.
    const std::string& headline = problem->cause.empty() ? problem->found : problem->cause;
    EXPECT_NE(headline.find(c.headline), std::string::npos) << headline;
    EXPECT_NE(text.find(headline), std::string::npos) << text;
    if (c.words.empty()) {
      EXPECT_EQ(problem->fix.words, "");
    } else {
      EXPECT_NE(problem->fix.words.find(c.words), std::string::npos) << problem->fix.words;
    }
    // Compared whole and not searched, so that a stray word around a command to paste fails the
    // row.
    EXPECT_EQ(problem->fix.command, c.command);
    // The command stands alone on its line, to be copied whole.
    if (!c.command.empty()) {
      EXPECT_NE(text.find(" " + c.command + "\n"), std::string::npos) << text;
    }
  }
}

TEST(Check, AFailedReadNamesWhatAndHowToLookAgain) {
  Machine machine;
  machine.install(true);
  // Only the 32-bit view of HKLM is closed. The registration in the 64-bit view is still found,
  // but something could stand before it in the closed one, so the result is marked as not known
  // and the status is 1.
  machine.registry.make_unreadable({HKLM, V32, CHROME_KEY});
  const CheckReport report = machine.check();
  const BrowserResult& chrome = result_of(report, "Chrome");
  EXPECT_FALSE(chrome.known);
  const auto warned =
      std::ranges::find_if(chrome.steps, [](const Step& s) { return s.verdict == Verdict::warn; });
  ASSERT_NE(warned, chrome.steps.end());
  // The key as regedit names it, the system's text with its code, and the way to look again.
  EXPECT_EQ(warned->found,
            "HKLM\\SOFTWARE\\WOW6432Node\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh "
            "cannot be read, so what is registered there is not known: system text 5 (Windows "
            "error 5)");
  EXPECT_NE(warned->fix.words.find("administrator"), std::string::npos) << warned->fix.words;
  EXPECT_EQ(warned->fix.command, "\"C:\\Tarnwick\\tarnwick_nmh_ctl.exe\" check");
  EXPECT_EQ(report.exit_status, 1);
  EXPECT_NE(render_text(report).find("not known"), std::string::npos);
}

TEST(Check, AMachineRegistrationThatOtherAccountsMayChangeFails) {
  // Copies the steps that judge who may change the registered files, so that a block can count
  // them: one for a per-machine registration, none for a per-user one.
  const auto machine_files_steps = [](const BrowserResult& result) {
    std::vector<Step> found;
    std::ranges::copy_if(result.steps, std::back_inserter(found),
                         [](const Step& s) { return s.kind == StepKind::machine_files; });
    return found;
  };
  // An owner and one entry that lets a group change the object. S-1-5-32-544 is the local
  // Administrators group and S-1-5-32-545 is Users, so here the owner is as it should be and the
  // entry is what has to be reported.
  const ObjectSecurity users_modify{
      "S-1-5-32-544",
      std::vector<AccessEntry>{{AccessEntry::Kind::allow, false, true, 0x1301bf, "S-1-5-32-545"}}};
  {
    SCOPED_TRACE("per machine, where only administrators may change it");
    Machine machine;
    machine.install(true);
    const CheckReport report = machine.check();
    EXPECT_EQ(report.exit_status, 0) << render_text(report);
    for (const BrowserResult& result : report.browsers) {
      const auto steps = machine_files_steps(result);
      ASSERT_EQ(steps.size(), 1u) << result.browser->name;
      EXPECT_EQ(steps[0].verdict, Verdict::ok);
    }
  }
  {
    SCOPED_TRACE("per machine, from a folder users may change");
    Machine machine;
    machine.install(true);
    // Only the folder itself is opened, not the host or the manifests. That is enough, since
    // whoever may add and delete files in it may put another host in its place.
    machine.security.set(FOLDER, users_modify);
    const CheckReport report = machine.check();
    EXPECT_EQ(report.exit_status, 1);
    for (const BrowserResult& result : report.browsers) {
      SCOPED_TRACE(std::string(result.browser->name));
      // The browser still starts the host: the fault is whose host that is.
      EXPECT_TRUE(result.works);
      const auto steps = machine_files_steps(result);
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].verdict, Verdict::fail);
      EXPECT_NE(steps[0].found.find("\"C:\\Tarnwick\": BUILTIN\\Users (S-1-5-32-545) may add "
                                    "files to it, add folders to it and delete or rename it"),
                std::string::npos)
          << steps[0].found;
      EXPECT_NE(steps[0].fix.words.find("msiexec /i tarnwick_nmh-"), std::string::npos)
          << steps[0].fix.words;
      // The programs copied, then registered from there with the IDs of the registration.
      const std::string id = result.browser->manifest.name == "chromium" ? std::string(CHROME_ID)
                                                                         : std::string(ADDON_ID);
      EXPECT_NE(
          steps[0].fix.command.find(" & \"%ProgramFiles%\\tarnwick_nmh\\tarnwick_nmh_ctl.exe\" "
                                    "install --machine " +
                                    std::string(result.browser->manifest.option) + " " + id),
          std::string::npos)
          << steps[0].fix.command;
      EXPECT_EQ(steps[0].details["findings"][0]["sid"], "S-1-5-32-545");
    }
    EXPECT_NE(render_text(report).find("Result: something to fix"), std::string::npos);
  }
  {
    SCOPED_TRACE("per user, in the user's own folder");
    Machine machine;
    machine.install(false);
    // The same permissions as above but a per-user registration: it serves only the account that
    // made it, so no step is expected and the status stays 0.
    machine.security.set(FOLDER, users_modify);
    const CheckReport report = machine.check();
    EXPECT_EQ(report.exit_status, 0) << render_text(report);
    for (const BrowserResult& result : report.browsers) {
      EXPECT_TRUE(machine_files_steps(result).empty()) << result.browser->name;
    }
  }
  {
    SCOPED_TRACE("per machine, with a folder above that cannot be read");
    Machine machine;
    machine.install(true);
    // The root of the drive stands two levels above the files, so this also shows that the folders
    // above are looked at. A folder whose permissions cannot be read leaves a warning and an
    // unknown result, not a failure.
    machine.security.fail("C:\\", IoError::from_os(5));
    const CheckReport report = machine.check();
    EXPECT_EQ(report.exit_status, 1);
    const BrowserResult& chrome = result_of(report, "Chrome");
    EXPECT_FALSE(chrome.known);
    const auto steps = machine_files_steps(chrome);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].verdict, Verdict::warn);
    EXPECT_NE(steps[0].found.find(
                  "who may change \"C:\\\" cannot be read: system text 5 (Windows error 5)"),
              std::string::npos)
        << steps[0].found;
    EXPECT_NE(render_text(report).find("not known"), std::string::npos);
  }
}

TEST(Check, LookupOrderOfEachBrowser) {
  // Puts each location in one line, root, key and view, so that a whole order can be compared as a
  // list. user_level false stands for the policy that turns per-user hosts off.
  auto order = [](std::string_view name, bool user_level) {
    std::vector<std::string> out;
    for (const RegLocation& l : lookup_order(browser_named(name), user_level)) {
      out.push_back(key_text(l) + (l.view == V32 ? " 32" : " 64"));
    }
    return out;
  };
  const std::string chrome = CHROME_KEY;
  const std::string chromium = CHROMIUM_KEY;
  const std::string edge = EDGE_KEY;
  const std::string mozilla = MOZILLA_KEY;
  // Chrome reads only its own key: HKCU before HKLM, and in each the 32-bit view before the 64-bit
  // one. Without user-level hosts the two HKCU places fall away and the rest keeps its order.
  EXPECT_EQ(order("Chrome", true),
            (std::vector<std::string>{"HKCU\\" + chrome + " 32", "HKCU\\" + chrome + " 64",
                                      "HKLM\\" + chrome + " 32", "HKLM\\" + chrome + " 64"}));
  EXPECT_EQ(order("Chrome", false),
            (std::vector<std::string>{"HKLM\\" + chrome + " 32", "HKLM\\" + chrome + " 64"}));
  // The key changes fastest, then the view, then the root: both keys are read in one view, then
  // both in the next. So a value under Chrome's key in HKLM's 32-bit view beats one under
  // Chromium's in its 64-bit view.
  const std::vector<std::string> chromium_order{
      "HKCU\\" + chromium + " 32", "HKCU\\" + chrome + " 32",   "HKCU\\" + chromium + " 64",
      "HKCU\\" + chrome + " 64",   "HKLM\\" + chromium + " 32", "HKLM\\" + chrome + " 32",
      "HKLM\\" + chromium + " 64", "HKLM\\" + chrome + " 64"};
  EXPECT_EQ(order("Chromium", true), chromium_order);
  // Built without Google's branding, Brave reads exactly what Chromium reads.
  EXPECT_EQ(order("Brave", true), chromium_order);
  // Edge has three keys and, in HKCU, only the 64-bit view; in HKLM it reads both, which makes
  // nine places. Firefox below likewise reads HKCU once and HKLM in both views.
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
  // Five browsers are registered, but browsers that start the host the same way share one probe,
  // so the host is started three times and not once for each.
  const CheckReport report = machine.check();
  // Through cmd.exe for every Chromium browser, directly for Edge too, and Firefox's way.
  ASSERT_EQ(machine.probes.starts.size(), 3u);
  const HostStart& chrome = machine.probes.starts[0];
  EXPECT_EQ(chrome.mode, StartMode::chrome_cmd);
  EXPECT_EQ(chrome.host_path, HOST);
  EXPECT_EQ(chrome.caller, chrome_origin(CHROME_ID));
  // The arguments a Chromium browser passes: the origin of the calling extension, then the parent
  // window, 0 here.
  EXPECT_EQ(chrome.arguments,
            (std::vector<std::string>{chrome_origin(CHROME_ID), "--parent-window=0"}));
  EXPECT_EQ(machine.probes.starts[1].mode, StartMode::chrome_direct);
  EXPECT_EQ(machine.probes.starts[1].arguments, chrome.arguments);
  const HostStart& firefox = machine.probes.starts[2];
  EXPECT_EQ(firefox.mode, StartMode::firefox);
  // Firefox passes the path of the manifest and then the add-on's ID.
  EXPECT_EQ(firefox.arguments,
            (std::vector<std::string>{std::string(FIREFOX_MANIFEST), std::string(ADDON_ID)}));
  EXPECT_EQ(firefox.caller, ADDON_ID);
  ASSERT_EQ(report.probes.size(), 4u);
  // Who starts it so, and why only where a browser has a reason of its own.
  EXPECT_NE(report.probes[0].found.find(
                "started through cmd.exe, as Chrome, Chromium, Edge (as it chooses) and Brave "
                "start it: answered"),
            std::string::npos)
      << report.probes[0].found;
  EXPECT_NE(report.probes[2].found.find("started directly, as Firefox starts it"),
            std::string::npos)
      << report.probes[2].found;
}

// Starts from a run without fault and changes only what the case is about, so that the verdict can
// have no other cause.
HostRun run_where(const std::function<void(HostRun&)>& change) {
  HostRun run = testing::healthy_run();
  change(run);
  return run;
}

TEST(Check, HostStartVerdicts) {
  struct Case {
    const char* what;
    IoResult<HostRun> run;
    Verdict through_cmd;  // the other ways have the host's standard error to themselves
    Verdict other_ways;
  };
  const Case cases[] = {
      {"answers, ends with 0, silent", testing::healthy_run(), Verdict::ok, Verdict::ok},
      // A slow start, as on a busy machine or under a virus scanner, is no fault.
      {"answers only after 40 s", run_where([](HostRun& r) { r.answer_ms = 40'000; }), Verdict::ok,
       Verdict::ok},
      {"ends with 1", run_where([](HostRun& r) {
         // The host answered and then ended with 1. An exit status other than 0 is a fault even
         // after a good answer.
         r.exit_code = 1;
         r.standard_error = "Error: x\r\n";
       }),
       Verdict::fail, Verdict::fail},
      {"does not end once its input has", run_where([](HostRun& r) {
         r.ended = false;
         r.end_ms = 15'000;
         r.exit_code = 1;
       }),
       Verdict::fail, Verdict::fail},
      // The browser would have ended it by force after its grace time: a look, no fault.
      {"ends, but after every browser's grace time",
       run_where([](HostRun& r) { r.end_ms = 3'500; }), Verdict::warn, Verdict::warn},
      // Refused on its length: the browser closes the port with an error.
      {"announces a reply over 1 MiB", run_where([](HostRun& r) {
         r.answered = false;
         r.reply.clear();
         // One byte more than 1 MiB, 1048576, which is the most a browser takes. answered is false
         // because the reply was refused on its length and not read.
         r.too_large_reply = 1'048'577;
       }),
       Verdict::fail, Verdict::fail},
      {"does not answer", run_where([](HostRun& r) {
         r.answered = false;
         r.reply.clear();
       }),
       Verdict::fail, Verdict::fail},
      {"answers with something else", run_where([](HostRun& r) { r.reply = "{}"; }), Verdict::fail,
       Verdict::fail},
      // Through cmd.exe, standard error is shared with cmd.exe, whose text is no fault of a
      // host that answered and ended with 0.
      {"ends with 0 but writes",
       run_where([](HostRun& r) { r.standard_error = "Invalid function.\r\n"; }), Verdict::ok,
       Verdict::fail},
      {"cannot start", std::unexpected(IoError::from_os(2)), Verdict::fail, Verdict::fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.install();
    // host_run is the result for each way of starting, so a case sees one and the same run judged
    // as three kinds of start.
    machine.probes.host_run = c.run;
    const CheckReport report = machine.check();
    ASSERT_EQ(report.probes.size(), 4u);
    // Probe 0 is the start through cmd.exe, 1 the direct start for Edge, 2 Firefox's start, 3 the
    // application.
    EXPECT_EQ(report.probes[0].details["as"], "cmd");
    EXPECT_EQ(report.probes[0].verdict, c.through_cmd) << report.probes[0].found;
    for (std::size_t i : {1u, 2u}) {
      EXPECT_EQ(report.probes[i].verdict, c.other_ways) << report.probes[i].found;
    }
    const bool any_fail = c.through_cmd == Verdict::fail || c.other_ways == Verdict::fail;
    EXPECT_EQ(report.exit_status, any_fail ? 1 : 0);
    // What the host or cmd.exe wrote is shown where the probe is: with its problem, or, for a
    // host that did well, under --verbose only.
    const bool wrote = c.run && !c.run->standard_error.empty();
    const std::string text = render_text(report);
    // Looks for the first five characters the host wrote. Where it wrote nothing, a control
    // character that the report does not contain is looked for instead, so that both sides of the
    // comparison are false.
    EXPECT_EQ(render_text(report, true).find(wrote ? c.run->standard_error.substr(0, 5) : "\x01") !=
                  std::string::npos,
              wrote);
    if (c.through_cmd == Verdict::ok) {
      EXPECT_EQ(text.find("cmd.exe and the host wrote"), std::string::npos) << text;
    }
  }
}

// A start that Windows refused names its cause and a fix, for a start through cmd.exe (where
// the program refused is cmd.exe) and for the host started itself.
TEST(Check, ARefusedStartNamesItsCauseAndFix) {
  // Each case is read twice, for cmd.exe and for the host, because the same code asks for
  // different advice depending on which program Windows refused.
  struct Case {
    IoResult<HostRun> run;
    std::string_view cmd_found;  // in the probe through cmd.exe
    std::string_view cmd_fix;
    std::string_view host_found;  // in Firefox's probe
    std::string_view host_fix;
  };
  // Windows did not start the program: the run is an error that carries the system's code.
  const auto refused = [](std::uint32_t code) -> IoResult<HostRun> {
    return std::unexpected(IoError::from_os(code));
  };
  // The program was started but ended before it answered, with a status that tells why. Windows
  // reports some refusals this way, after the process exists, so the check has to read the exit
  // code like an error.
  const auto ended_at_once = [](std::uint32_t status) -> IoResult<HostRun> {
    return run_where([=](HostRun& r) {
      r.answered = false;
      r.reply.clear();
      r.exit_code = status;
    });
  };
  // Where a rule refuses cmd.exe, the advice is to start the host without it; where the same rule
  // refuses the host, it is to install the host in another way. Codes without a known cause fall
  // back to the system's text with the number, so that nothing is lost.
  const Case cases[] = {
      {refused(1260), "Software Restriction Policies or AppLocker do not let this user run cmd.exe",
       "NativeHostsExecutablesLaunchDirectly",
       "Software Restriction Policies or AppLocker do not let this user run tarnwick_nmh.exe",
       "msiexec /i tarnwick_nmh-"},
      {refused(4551), "Windows Defender Application Control does not let this user run cmd.exe",
       "NativeHostsExecutablesLaunchDirectly", "does not trust tarnwick_nmh.exe",
       "install a signed release"},
      {refused(225), "took cmd.exe", "security product's history",
       "took tarnwick_nmh.exe for malware and refused to start it", "security product's history"},
      {refused(226), "for malware and deleted it", "reg add \"HKCU\\Environment\"",
       "for malware and deleted it", "reinstall tarnwick_nmh.exe"},
      {refused(5), "this user may not run cmd.exe", "icacls \"C:\\Windows\\system32\\cmd.exe\"",
       "this user may not run tarnwick_nmh.exe", "icacls \"C:\\Tarnwick\\tarnwick_nmh.exe\""},
      {refused(193), "is not a Windows program", "reg add \"HKCU\\Environment\"",
       "tarnwick_nmh.exe is not a Windows program", "reinstall tarnwick_nmh.exe"},
      {refused(216), "another kind of processor", "x64", "another kind of processor", "x64"},
      {refused(740), "asks to run as administrator",
       "reg delete \"HKCU\\SOFTWARE\\Microsoft\\Windows "
       "NT\\CurrentVersion\\AppCompatFlags\\Layers\" "
       "/v \"C:\\Windows\\system32\\cmd.exe\" /f",
       "tarnwick_nmh.exe asks to run as administrator", "/v \"C:\\Tarnwick\\tarnwick_nmh.exe\" /f"},
      {refused(2), "COMSPEC names \"C:\\Windows\\system32\\cmd.exe\", which does not exist",
       "reg add \"HKCU\\Environment\" /v ComSpec",
       "\"C:\\Tarnwick\\tarnwick_nmh.exe\" does not exist", "reinstall tarnwick_nmh.exe"},
      // A code of no known cause keeps the system's words and the code.
      {refused(1234), "Windows refused it with error 1234: system text 1234", "may run here",
       "Windows refused it with error 1234: system text 1234", "may run here"},
      // The Chrome launch's own error: cmd.exe ended before it opened the pipes.
      {std::unexpected(IoError::custom(ErrorKind::NotConnected, "cmd.exe ended")),
       "cmd.exe ended before it opened the browser's pipes", "NativeHostsExecutablesLaunchDirectly",
       "cmd.exe ended", "may run here"},
      {ended_at_once(0xC0000428), "status 0xC0000428 (STATUS_INVALID_IMAGE_HASH)",
       "install a signed release", "status 0xC0000428 (STATUS_INVALID_IMAGE_HASH)",
       "install a signed release"},
      // Through cmd.exe the flag may be on either program.
      {ended_at_once(0xC000042C), "status 0xC000042C (STATUS_ELEVATION_REQUIRED)",
       "cmd.exe\" /f\nreg delete \"HKCU", "status 0xC000042C",
       "/v \"C:\\Tarnwick\\tarnwick_nmh.exe\" /f"},
      {ended_at_once(0xC0000362), "Software Restriction Policies or AppLocker",
       "msiexec /i tarnwick_nmh-", "Software Restriction Policies or AppLocker", "publisher rule"},
      {ended_at_once(0xC0000906), "a security product took tarnwick_nmh.exe for malware",
       "security product's history", "a security product took tarnwick_nmh.exe for malware",
       "security product's history"},
      {ended_at_once(1), "gave no answer to its first message; ended", "must end by itself",
       "gave no answer to its first message; ended", "must end by itself"},
  };
  for (const Case& c : cases) {
    const std::string what = c.run ? std::to_string(c.run->exit_code) : std::string(c.cmd_found);
    SCOPED_TRACE(what);
    Machine machine;
    machine.install();
    machine.probes.host_run = c.run;
    const CheckReport report = machine.check();
    ASSERT_EQ(report.probes.size(), 4u);
    const Step& through_cmd = report.probes[0];
    // The third probe is Firefox's, in which the host itself is the program that Windows starts.
    const Step& in_job = report.probes[2];
    EXPECT_EQ(through_cmd.verdict, Verdict::fail);
    EXPECT_EQ(in_job.verdict, Verdict::fail);
    EXPECT_NE(through_cmd.found.find(c.cmd_found), std::string::npos) << through_cmd.found;
    EXPECT_NE(through_cmd.fix.text().find(c.cmd_fix), std::string::npos) << through_cmd.fix.text();
    EXPECT_NE(in_job.found.find(c.host_found), std::string::npos) << in_job.found;
    EXPECT_NE(in_job.fix.text().find(c.host_fix), std::string::npos) << in_job.fix.text();
    // Only an error from the system has a code. The case made with IoError::custom has none, so
    // there is nothing to compare.
    if (!c.run && c.run.error().os_code()) {
      EXPECT_EQ(in_job.details["error_code"], *c.run.error().os_code());
    }
    EXPECT_EQ(report.exit_status, 1);
  }
}

// reg add "KEY" /v NAME /t TYPE /d DATA /f and reg delete "KEY" /v NAME /f, each one of the
// fix, split as reg.exe splits its command line and done to the fake registry.
void run_reg_commands(Machine& machine, std::string_view fix) {
  int ran = 0;
  // Takes one command after another, since the advice can hold several. Each runs from reg to its
  // own /f, so the text around them is left alone.
  for (auto at = fix.find("reg "); at != std::string_view::npos; at = fix.find("reg ", at + 1)) {
    const auto end = fix.find(" /f", at);
    ASSERT_NE(end, std::string_view::npos) << fix;
    // end + 3 - at takes in the three characters of the final /f with its space. The splitter
    // leaves out the program's name, so words[0] is add or delete and words[1] the key.
    const auto words = command_line_arguments(utf8_to_utf16_lossy(fix.substr(at, end + 3 - at)));
    ASSERT_GE(words.size(), 4u) << fix;
    const std::string& key = words[1];
    const RegRoot root = key.starts_with("HKLM\\") ? HKLM : HKCU;
    const RegLocation location{root, V64, key.substr(5)};
    std::map<std::string, std::string> options;
    // Switches come in pairs of name and value. The /f at the end has no partner: with nine words
    // the loop takes 2, 4 and 6 and stops at 8.
    for (std::size_t i = 2; i + 1 < words.size(); i += 2) options[words[i]] = words[i + 1];
    if (words[0] == "delete") {
      // The fake keeps value names in lower case, as Windows compares them without regard to case.
      machine.registry.make_key(location).values.erase(testing::lower(options["/v"]));
    } else {
      ASSERT_EQ(words[0], "add") << fix;
      // Anything but REG_DWORD is stored as REG_SZ; the commands that the tests run use just these
      // two.
      machine.registry.set(
          location, options["/v"],
          options["/t"] == "REG_DWORD" ? dword(std::stoul(options["/d"])) : sz(options["/d"]));
    }
    ++ran;
  }
  // Without this, advice that holds no command would pass as done.
  EXPECT_GT(ran, 0) << "no command in: " << fix;
}

// Both the kind and the verdict must match, since a browser can have several steps of one kind.
// The reference points into the result.
const Step& step_with(const BrowserResult& result, StepKind kind, Verdict verdict) {
  const auto found = std::ranges::find_if(
      result.steps, [&](const Step& s) { return s.kind == kind && s.verdict == verdict; });
  if (found == result.steps.end()) throw std::logic_error("no such step");
  return *found;
}

// What an administrator sets, as commands: each one, run as printed, makes the browser work.
TEST(Check, AnAdministratorsFixWorksAsPrinted) {
  struct Case {
    const char* what;
    std::function<void(Machine&)> setup;
    StepKind step;
    // Each a command of the fix; where there are several, each alone must do.
    std::vector<std::string_view> commands;
  };
  const std::string blocklist = CHROME_POLICY + "\\NativeMessagingBlocklist";
  const std::string allowlist = CHROME_POLICY + "\\NativeMessagingAllowlist";
  const Case cases[] = {
      {"user-level hosts off, registered per user",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingUserLevelHosts", dword(0));
       },
       StepKind::registry,
       {R"(reg add "HKLM\SOFTWARE\Policies\Google\Chrome" /v NativeMessagingUserLevelHosts )"
        R"(/t REG_DWORD /d 1 /f)"}},
      // With no allowlist, either form.
      {"blocklist *, no allowlist",
       [&](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, blocklist}, "1", sz("*"));
       },
       StepKind::policy,
       {R"(reg add "HKLM\SOFTWARE\Policies\Google\Chrome\NativeMessagingAllowlist" /v 1 )"
        R"(/t REG_SZ /d com.tarnwick.nmh /f)",
        R"(reg add "HKLM\SOFTWARE\Policies\Google\Chrome" /v NativeMessagingAllowlist /t REG_SZ )"
        R"(/d "[\"com.tarnwick.nmh\"]" /f)"}},
      // An allowlist that decides gets the entry in its own form and root, keeping its entries.
      {"blocklist *, an allowlist subkey in HKCU",
       [&](Machine& m) {
         m.install();
         m.registry.set({HKLM, V64, blocklist}, "1", sz("*"));
         m.registry.set({HKCU, V64, allowlist}, "1", sz("other.host"));
         // The new entry gets the number after the highest in use: with 1 and 3 taken it is 4, and
         // the gap at 2 is left. So no entry already there is overwritten.
         m.registry.set({HKCU, V64, allowlist}, "3", sz("third.host"));
       },
       StepKind::policy,
       {R"(reg add "HKCU\SOFTWARE\Policies\Google\Chrome\NativeMessagingAllowlist" /v 4 )"
        R"(/t REG_SZ /d com.tarnwick.nmh /f)"}},
      {"blocklist *, a JSON allowlist",
       [](Machine& m) {
         m.install();
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingBlocklist", sz(R"(["*"])"));
         // The whole string has to be written anew, so the command repeats the entries it keeps.
         // The 7 is not a string and is dropped from the new list.
         m.set_policy(HKLM, CHROME_POLICY, "NativeMessagingAllowlist", sz(R"(["other.host", 7])"));
       },
       StepKind::policy,
       {R"(reg add "HKLM\SOFTWARE\Policies\Google\Chrome" /v NativeMessagingAllowlist /t REG_SZ )"
        R"(/d "[\"other.host\", \"com.tarnwick.nmh\"]" /f)"}},
      {"the command prompt disabled",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, SYSTEM_POLICIES, "DisableCMD", dword(1));
       },
       StepKind::start,
       {R"(reg add "HKLM\SOFTWARE\Policies\Google\Chrome" )"
        R"(/v NativeHostsExecutablesLaunchDirectly /t REG_DWORD /d 1 /f)"}},
      {"cmd.exe flagged to run as administrator",
       [](Machine& m) {
         m.install();
         m.set_policy(HKCU, LAYERS, CMD, sz("~ RUNASADMIN"));
       },
       StepKind::start,
       {R"(reg delete "HKCU\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers" )"
        R"(/v "C:\Windows\system32\cmd.exe" /f)"}},
  };
  for (const Case& c : cases) {
    for (const std::string_view command : c.commands) {
      SCOPED_TRACE(std::string(c.what) + ": " + std::string(command));
      // A new machine for each command, so that one command cannot profit from what another has
      // done.
      Machine machine;
      c.setup(machine);
      // The report before the change must show the failure and print the command word for word;
      // only then does the second check prove anything.
      const CheckReport before = machine.check();
      const Step& failed = step_with(result_of(before, "Chrome"), c.step, Verdict::fail);
      ASSERT_NE(failed.fix.text().find(command), std::string::npos) << failed.fix.text();
      run_reg_commands(machine, command);
      const CheckReport report = machine.check();
      EXPECT_TRUE(result_of(report, "Chrome").works) << render_text(report);
    }
  }
}

// The browser runs the COMSPEC of its own environment, which need not be this prompt's.
TEST(Check, TheCmdProbeRunsTheBrowsersComspecAndSaysWhereThePromptsDiffers) {
  Machine machine;
  machine.install();
  // This path is not among the fake files. It does no harm, because it belongs to the prompt and
  // the browser takes the machine's value; hence status 0.
  machine.probes.environment["ComSpec"] = std::string("C:\\Old\\cmd.exe");
  const CheckReport report = machine.check();
  EXPECT_EQ(report.exit_status, 0) << render_text(report);
  const Step& comspec = step_with(result_of(report, "Chrome"), StepKind::start, Verdict::ok);
  EXPECT_NE(comspec.found.find("COMSPEC is \"C:\\Windows\\system32\\cmd.exe\" (from HKLM\\" +
                               SYSTEM_ENVIRONMENT +
                               "), which exists; in this prompt COMSPEC is "
                               "\"C:\\Old\\cmd.exe\""),
            std::string::npos)
      << comspec.found;
  EXPECT_EQ(comspec.details["prompt"], "C:\\Old\\cmd.exe");
  ASSERT_FALSE(machine.probes.starts.empty());
  EXPECT_EQ(machine.probes.starts[0].mode, StartMode::chrome_cmd);
  // The probe must run what the browser would run, not the COMSPEC of the process that does the
  // probing.
  EXPECT_EQ(machine.probes.starts[0].command_interpreter, CMD);
  // The other ways run no cmd.exe.
  for (std::size_t i = 1; i < machine.probes.starts.size(); ++i) {
    EXPECT_EQ(machine.probes.starts[i].command_interpreter, "");
  }
}

// Without a COMSPEC the browser starts nothing through cmd.exe, and neither does the probe.
TEST(Check, WithoutComspecTheCmdProbeStartsNothing) {
  Machine machine;
  machine.install();
  machine.registry.make_key({HKLM, V64, SYSTEM_ENVIRONMENT}).values.clear();
  const CheckReport report = machine.check();
  // Two starts are left, the direct one and Firefox's. The probe through cmd.exe still has its
  // place in the report, as a failure that says why nothing was started.
  ASSERT_EQ(machine.probes.starts.size(), 2u);
  EXPECT_NE(machine.probes.starts[0].mode, StartMode::chrome_cmd);
  EXPECT_EQ(report.probes[0].verdict, Verdict::fail);
  EXPECT_NE(report.probes[0].found.find("not started: COMSPEC is not set"), std::string::npos)
      << report.probes[0].found;
}

// Rules that may refuse a host outside %ProgramFiles% and %WINDIR% are named, with the way
// out for a host outside them.
TEST(Check, AppLockerAndSoftwareRestrictionPoliciesAreNamed) {
  // The same rules twice; only the folder changes. Rules for these features commonly let programs
  // under Program Files run, so the advice to install there is expected only for a copy outside
  // it.
  for (const bool per_machine : {false, true}) {
    SCOPED_TRACE(per_machine ? "under %ProgramFiles%" : "outside");
    Machine machine;
    const std::string folder = per_machine ? "C:\\Program Files\\Tarnwick" : std::string(FOLDER);
    machine.files.put(folder + "\\tarnwick_nmh.exe", "MZ");
    Options options = no_options(Command::install);
    options.formats[0].ids = {std::string(CHROME_ID)};
    ASSERT_EQ(tarnwick::install(options, folder, machine.system).status, 0);
    // Rules are counted as subkeys of a collection. Exe gets two and an enforcement mode; Script
    // gets neither, and so reads as 0 rules, not configured.
    machine.registry.make_key({HKLM, V64, APPLOCKER + "\\Exe\\{rule-1}"});
    machine.registry.make_key({HKLM, V64, APPLOCKER + "\\Exe\\{rule-2}"});
    machine.set_policy(HKLM, APPLOCKER + "\\Exe", "EnforcementMode", dword(1));
    machine.registry.make_key({HKLM, V64, APPLOCKER + "\\Script"});
    // The level that rules apply to is the name of the subkey above them: the one under 0 is
    // reported as Disallowed, while the default level here is Unrestricted.
    machine.set_policy(HKCU, SAFER, "DefaultLevel", dword(0x40000));
    machine.registry.make_key({HKCU, V64, SAFER + "\\0\\Paths\\{rule}"});
    const CheckReport report = machine.check();
    const BrowserResult& chrome = result_of(report, "Chrome");
    // Pointers into the steps of chrome, which live as long as report. Only steps with the verdict
    // info are taken, so the ok step on COMSPEC is left out.
    std::vector<const Step*> named;
    for (const Step& s : chrome.steps) {
      if (s.kind == StepKind::start && s.verdict == Verdict::info) named.push_back(&s);
    }
    ASSERT_EQ(named.size(), 2u);
    EXPECT_NE(named[0]->found.find("AppLocker has rule collections in HKLM\\" + APPLOCKER +
                                   ": Exe (2 rules, enforced), Script (0 rules, enforcement not "
                                   "configured)"),
              std::string::npos)
        << named[0]->found;
    EXPECT_NE(named[1]->found.find("Software Restriction Policies are set in HKCU\\" + SAFER +
                                   ": default level Unrestricted; rules at the levels Disallowed"),
              std::string::npos)
        << named[1]->found;
    for (const Step* s : named) {
      // Both sides are truth values: the installer must be named exactly when the copy lies
      // outside Program Files.
      EXPECT_EQ(s->fix.text().find("msiexec /i tarnwick_nmh-") != std::string::npos, !per_machine)
          << s->fix.text();
    }
  }
}

// Chrome ends a host 2 s after closing its input, Firefox 3 s after.
TEST(Check, TheGraceTimeIsEachBrowsersOwn) {
  Machine machine;
  machine.install();
  // 2.5 s lies between the two grace times, so the same run is late for the Chromium ways and in
  // time for Firefox.
  machine.probes.host_run = run_where([](HostRun& r) { r.end_ms = 2'500; });
  const CheckReport report = machine.check();
  ASSERT_EQ(report.probes.size(), 4u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(report.probes[i].verdict, Verdict::warn) << report.probes[i].found;
    EXPECT_NE(report.probes[i].found.find("ends a host by force 2.0 s after closing its input"),
              std::string::npos)
        << report.probes[i].found;
  }
  EXPECT_EQ(report.probes[2].details["as"], "firefox");
  EXPECT_EQ(report.probes[2].verdict, Verdict::ok) << report.probes[2].found;
}

TEST(Check, AReplyOver1MiBIsReportedAsEachBrowserAnswersIt) {
  Machine machine;
  machine.install();
  machine.probes.host_run = run_where([](HostRun& r) {
    r.answered = false;
    r.reply.clear();
    // The largest length that the four bytes before a message can announce. It must be shown as
    // this number, not as a negative one.
    r.too_large_reply = 4'294'967'295u;
  });
  const CheckReport report = machine.check();
  ASSERT_EQ(report.probes.size(), 4u);
  const Step& cmd = report.probes[0];
  EXPECT_NE(cmd.found.find("announced a reply of 4294967295 bytes, over the 1048576 that a "
                           "browser takes; Chrome, Chromium, Edge and Brave give the extension: "
                           "Error when communicating with the native messaging host."),
            std::string::npos)
      << cmd.found;
  EXPECT_EQ(cmd.details["too_large_reply"], 4'294'967'295u);
  const Step& firefox = report.probes[2];
  EXPECT_NE(firefox.found.find("Firefox gives the extension: Native application tried to send a "
                               "message of 4294967295 bytes, which exceeds the limit of 1048576 "
                               "bytes."),
            std::string::npos)
      << firefox.found;
  EXPECT_FALSE(firefox.fix.empty());
  EXPECT_EQ(report.exit_status, 1);
}

TEST(Check, TheProbeReportsBothTimes) {
  Machine machine;
  machine.install();
  machine.probes.host_run = run_where([](HostRun& r) {
    // The times are given in milliseconds and shown in seconds with one decimal: 4200 becomes 4.2
    // s and 30 becomes 0.0 s. The details keep the milliseconds, so the small value is not lost
    // there.
    r.answer_ms = 4'200;
    r.end_ms = 30;
  });
  const CheckReport report = machine.check();
  const Step& probe = report.probes[0];
  EXPECT_NE(probe.found.find("answered its first message after 4.2 s; ended 0.0 s after its input "
                             "ended, with status 0"),
            std::string::npos)
      << probe.found;
  EXPECT_EQ(probe.details["answer_ms"], 4'200);
  EXPECT_EQ(probe.details["end_ms"], 30);
}

// Which way each browser starts the host, under each state of the policy that decides it.
TEST(Check, EachBrowserStartsTheHostAsItsPolicySays) {
  using M = StartMode;
  struct Case {
    const char* what;
    // nullopt leaves the policy out altogether, which is a state of its own: Edge then may go
    // either way, while 0 holds it to cmd.exe.
    std::optional<RegValue> policy;  // NativeHostsExecutablesLaunchDirectly, in each policy key
    PerBrowser<std::vector<M>> modes;
  };
  const std::vector<M> cmd{M::chrome_cmd};
  const std::vector<M> direct{M::chrome_direct};
  const std::vector<M> either{M::chrome_cmd, M::chrome_direct};
  const std::vector<M> job{M::firefox};
  const Case cases[] = {
      {"policy not set", std::nullopt, every(cmd).but("Edge", either).but("Firefox", job)},
      {"policy 1", dword(1), every(direct).but("Firefox", job)},
      {"policy 0", dword(0), every(cmd).but("Firefox", job)},
      // A boolean may be a string that holds an integer.
      {"policy \"1\"", sz("1"), every(direct).but("Firefox", job)},
      {"policy \"0\"", sz("0"), every(cmd).but("Firefox", job)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.install();
    if (c.policy) {
      for (const Browser& browser : browsers()) {
        if (browser.policies.key.empty()) continue;
        machine.set_policy(HKLM, std::string(browser.policies.key),
                           "NativeHostsExecutablesLaunchDirectly", *c.policy);
      }
    }
    const CheckReport report = machine.check();
    c.modes.expect_names_browsers();
    for (const Browser& browser : browsers()) {
      SCOPED_TRACE(std::string(browser.name));
      std::vector<M> modes;
      for (const PlannedStart& planned : result_of(report, browser.name).starts) {
        modes.push_back(planned.start.mode);
        // Each way says why.
        if (planned.start.mode != M::firefox) {
          EXPECT_NE(planned.why.find("NativeHostsExecutablesLaunchDirectly"), std::string::npos);
        }
      }
      EXPECT_EQ(modes, c.modes.of(browser.name));
    }
    EXPECT_EQ(report.exit_status, 0) << render_text(report);
  }
}

TEST(Check, EdgeWithoutThePolicyIsProbedBothWaysAndADifferenceFails) {
  Machine machine;
  machine.install();
  // The result set for one mode takes the place of host_run for that mode alone. The direct start
  // is refused while the start through cmd.exe is healthy, a difference that, with no policy set,
  // only Edge meets.
  machine.probes.host_run_by_mode.emplace(StartMode::chrome_direct,
                                          std::unexpected(IoError::from_os(5)));
  const CheckReport report = machine.check();
  ASSERT_EQ(report.probes.size(), 4u);
  const Step& direct = report.probes[1];
  EXPECT_EQ(direct.details["as"], "direct");
  EXPECT_EQ(direct.verdict, Verdict::fail);
  EXPECT_NE(direct.found.find("started directly, as Edge (as it chooses) starts it"),
            std::string::npos)
      << direct.found;
  EXPECT_NE(direct.found.find("started through cmd.exe, the same host ends as it should"),
            std::string::npos)
      << direct.found;
  EXPECT_EQ(report.probes[0].verdict, Verdict::ok);
  EXPECT_EQ(report.exit_status, 1);
  EXPECT_NE(render_text(report).find("  FAIL  Edge        HKCU; allows "
                                     "abcdefghijklmnopabcdefghijklmnop; through cmd.exe or "
                                     "directly (as it chooses), no answer (see 1)\n"),
            std::string::npos)
      << render_text(report);
}

TEST(Check, ApplicationPipeStates) {
  struct Case {
    const char* what;
    IoResult<void> app;
    Verdict verdict;
    std::string_view state;
    int status;
  };
  // An application that is not running is mere information and a busy pipe a warning, so neither
  // changes the status: the registration does not depend on them.
  const Case cases[] = {
      {"same user", IoResult<void>{}, Verdict::ok, "same_user", 0},
      {"not running", std::unexpected(IoError::from_os(2)), Verdict::info, "not_running", 0},
      {"busy", std::unexpected(IoError::from_os(231)), Verdict::warn, "busy", 0},
      {"another user",
       std::unexpected(
           IoError::custom(ErrorKind::PermissionDenied, std::string(MSG_PEER_DIFFERENT_USER))),
       Verdict::fail, "other_user", 1},
      // The system's own refusal is no proof of another user.
      {"access denied", std::unexpected(IoError::from_os(5)), Verdict::fail, "error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    machine.install();
    machine.probes.app = c.app;
    const CheckReport report = machine.check();
    const Step& app = report.probes.back();
    EXPECT_EQ(app.kind, StepKind::application);
    EXPECT_EQ(app.verdict, c.verdict) << app.found;
    EXPECT_EQ(app.details["state"], c.state);
    EXPECT_NE(app.found.find("\\\\.\\pipe\\tarnwick-nmh-tester"), std::string::npos);
    EXPECT_EQ(report.exit_status, c.status);
  }
}

TEST(Check, AHealthyCheckFitsOneScreen) {
  Machine machine;
  machine.install();
  machine.probes.app = IoResult<void>{};
  const std::string text = render_text(machine.check());
  // Compared whole, so a change of any word, space or line of the report has to be made here too.
  EXPECT_EQ(text, R"(tarnwick_nmh_ctl 1.2.2 check: how each browser finds com.tarnwick.nmh
This copy: "C:\Tarnwick"

  ok    Chrome      HKCU; allows abcdefghijklmnopabcdefghijklmnop; through cmd.exe, answered in 0.3 s
  ok    Chromium    HKCU; allows abcdefghijklmnopabcdefghijklmnop; through cmd.exe, answered in 0.3 s
  ok    Edge        HKCU; allows abcdefghijklmnopabcdefghijklmnop; through cmd.exe or directly (as it chooses), answered in 0.3 s and 0.3 s
  ok    Brave       HKCU; allows abcdefghijklmnopabcdefghijklmnop; through cmd.exe, answered in 0.3 s
  ok    Firefox     HKCU; allows tarnwick@example.com; directly, answered in 0.3 s
  ok    application \\.\pipe\tarnwick-nmh-tester is served by a process of this Windows user

Chrome's registration serves Vivaldi too; Vivaldi's users report that Chrome's key works for it; whether Vivaldi reads SOFTWARE\Chromium first, and where its policies live, is not known.
Firefox's registration serves Waterfox, Floorp, Zen, LibreWolf and Thunderbird too.

Result: registered, and the host starts (exit status 0).
Every step: "C:\Tarnwick\tarnwick_nmh_ctl.exe" check --verbose
)");
  // The rows it takes in a console of 120 columns.
  std::size_t rows = 0;
  // Counts the rows after wrapping. Adding 119 before the division rounds up: 120 characters take
  // one row, 121 take two; an empty line still takes one. The text has to end in a line break, for
  // without one end + 1 would wrap round to 0 and the loop would start again.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t characters = utf16_length(text.substr(start, end - start));
    rows += std::max<std::size_t>(1, (characters + 119) / 120);
    start = end + 1;
  }
  EXPECT_LE(rows, 25u);
}

// A stale per-user value over a good per-machine registration: the text says each cause once,
// with the steps that lead to it and the one command that mends it; --verbose has every step;
// the JSON has every step too.
struct StaleUserValue : Machine {
  // The per-machine install comes first and is left whole; the user's value on top of it has no
  // manifest behind it. Firefox has no such value and keeps working from HKLM.
  StaleUserValue() {
    install(true);
    registry.set_default(HKCU, V64, CHROME_KEY, sz("C:\\Old\\com.tarnwick.nmh.chromium.json"));
  }
};

TEST(Check, TheTextGivesEachCauseOnceWithItsFix) {
  StaleUserValue machine;
  const CheckReport report = machine.check();
  // Four browsers meet the same two failures, yet each stands once with the browsers listed under
  // it. The two are one problem because one command mends both.
  EXPECT_EQ(render_text(report),
            R"(tarnwick_nmh_ctl 1.2.2 check: how each browser finds com.tarnwick.nmh
This copy: "C:\Tarnwick"

  FAIL  Chrome      answers "Specified native messaging host not found." (see 1)
  FAIL  Chromium    answers "Specified native messaging host not found." (see 1)
  FAIL  Edge        answers "Specified native messaging host not found." (see 1)
  FAIL  Brave       answers "Specified native messaging host not found." (see 1)
  ok    Firefox     HKLM; allows tarnwick@example.com; directly, answered in 0.3 s
  info  application nothing serves \\.\pipe\tarnwick-nmh-tester: the Tarnwick application is not running

1. FAIL  the registration points to "C:\Old", which no longer exists: the folder was moved, renamed or deleted; this copy is in "C:\Tarnwick"
         registry       HKCU\SOFTWARE\Google\Chrome\NativeMessagingHosts\com.tarnwick.nmh: "C:\Old\com.tarnwick.nmh.chromium.json"
         manifest file  "C:\Old\com.tarnwick.nmh.chromium.json" does not exist
   FAIL  a registration that does not work is read first and hides one that does
         shadowing      HKCU\SOFTWARE\Google\Chrome\NativeMessagingHosts\com.tarnwick.nmh is read first and hides the one in HKLM, which would work
   browsers: Chrome, Chromium, Edge and Brave
   fix: "C:\Tarnwick\tarnwick_nmh_ctl.exe" repair

Chrome's registration serves Vivaldi too; Vivaldi's users report that Chrome's key works for it; whether Vivaldi reads SOFTWARE\Chromium first, and where its policies live, is not known.
Firefox's registration serves Waterfox, Floorp, Zen, LibreWolf and Thunderbird too.

Result: something to fix, as said above (exit status 1).
Every step: "C:\Tarnwick\tarnwick_nmh_ctl.exe" check --verbose
)");
}

// A cause of the machine that every Chromium browser meets is one problem that names them,
// with one fix: each browser's own policy command on a line of its own. The probe that the
// same cause refuses joins it; a cause that Firefox meets too names Firefox.
TEST(Check, OneCauseOfSeveralBrowsersIsOneProblemWithOneFix) {
  Machine machine;
  machine.install();
  // Two independent causes. The first touches only the browsers that use cmd.exe, the second each
  // browser, so the Chromium rows point to both problems and Firefox to the second alone.
  machine.set_policy(HKCU, SYSTEM_POLICIES, "DisableCMD", dword(1));
  machine.turn_on_smart_app_control();
  // As Windows refuses them: cmd.exe ends at once, and the host is not started.
  machine.probes.host_run_by_mode.emplace(
      StartMode::chrome_cmd, std::unexpected(IoError::custom(ErrorKind::NotConnected, "ended")));
  // Holds for the modes without a result of their own, that is the direct start and Firefox's.
  machine.probes.host_run = std::unexpected(IoError::from_os(4551));
  EXPECT_EQ(render_text(machine.check()),
            R"(tarnwick_nmh_ctl 1.2.2 check: how each browser finds com.tarnwick.nmh
This copy: "C:\Tarnwick"

  FAIL  Chrome      answers "Failed to start native messaging host." (see 1 and 2)
  FAIL  Chromium    answers "Failed to start native messaging host." (see 1 and 2)
  FAIL  Edge        answers "Failed to start native messaging host." (see 1 and 2)
  FAIL  Brave       answers "Failed to start native messaging host." (see 1 and 2)
  FAIL  Firefox     cannot start the host; what the add-on is told is not known (see 2)
  info  application nothing serves \\.\pipe\tarnwick-nmh-tester: the Tarnwick application is not running

1. FAIL  DisableCMD is 1 in HKCU\SOFTWARE\Policies\Microsoft\Windows\System: the command prompt and its scripts are disabled, so cmd.exe does not start the host
   FAIL  started through cmd.exe, as Chrome, Chromium, Edge (as it chooses) and Brave start it: could not start: cmd.exe ended before it opened the browser's pipes, as it does when a policy disables the command prompt (DisableCMD) or a security product stops it
   browsers: Chrome, Chromium, Edge and Brave
   fix: ask the administrator to turn on the policy that starts the host without cmd.exe; from an administrator prompt:
        reg add "HKLM\SOFTWARE\Policies\Google\Chrome" /v NativeHostsExecutablesLaunchDirectly /t REG_DWORD /d 1 /f
        reg add "HKLM\SOFTWARE\Policies\Chromium" /v NativeHostsExecutablesLaunchDirectly /t REG_DWORD /d 1 /f
        reg add "HKLM\SOFTWARE\Policies\Microsoft\Edge" /v NativeHostsExecutablesLaunchDirectly /t REG_DWORD /d 1 /f
        reg add "HKLM\SOFTWARE\Policies\BraveSoftware\Brave" /v NativeHostsExecutablesLaunchDirectly /t REG_DWORD /d 1 /f

2. FAIL  Smart App Control is on, and "C:\Tarnwick\tarnwick_nmh.exe" is not signed: Windows refuses to start it
   FAIL  started directly, as Edge (as it chooses) starts it: could not start: Windows Defender Application Control (Smart App Control is one form of it) does not trust tarnwick_nmh.exe
   FAIL  started directly, as Firefox starts it: could not start: Windows Defender Application Control (Smart App Control is one form of it) does not trust tarnwick_nmh.exe
   browsers: Chrome, Chromium, Edge, Brave and Firefox
   fix: install a signed release of tarnwick_nmh; Smart App Control makes no exception for one program, and an Application Control policy must allow the release's publisher

Chrome's registration serves Vivaldi too; Vivaldi's users report that Chrome's key works for it; whether Vivaldi reads SOFTWARE\Chromium first, and where its policies live, is not known.
Firefox's registration serves Waterfox, Floorp, Zen, LibreWolf and Thunderbird too.

Result: something to fix, as said above (exit status 1).
Every step: "C:\Tarnwick\tarnwick_nmh_ctl.exe" check --verbose
)");
}

TEST(Check, VerboseShowsEveryStep) {
  StaleUserValue machine;
  const CheckReport report = machine.check();
  const std::string text = render_text(report, true);
  for (const BrowserResult& result : report.browsers) {
    SCOPED_TRACE(std::string(result.browser->name));
    EXPECT_NE(text.find("\n" + full_name(*result.browser) + "\n"), std::string::npos) << text;
    for (const Step& s : result.steps) {
      EXPECT_NE(text.find(s.found), std::string::npos) << s.found;
      if (!s.fix.command.empty()) {
        EXPECT_NE(text.find("fix: " + s.fix.command), std::string::npos) << text;
      }
    }
  }
  for (const Step& s : report.probes) EXPECT_NE(text.find(s.found), std::string::npos) << s.found;
  EXPECT_NE(text.find("  Chrome would answer: Specified native messaging host not found.\n"),
            std::string::npos)
      << text;
}

TEST(Check, TheJsonHasEveryStepAndTheVersion) {
  StaleUserValue machine;
  const CheckReport report = machine.check();
  const JsonValue json = JsonValue::parse(render_json(report));
  EXPECT_EQ(json["exit_status"], 1);
  EXPECT_EQ(json["host"], "com.tarnwick.nmh");
  EXPECT_EQ(json["version"], "1.2.2");
  EXPECT_EQ(json["program_folder"], FOLDER);
  EXPECT_EQ(json["notes"].size(), report.notes.size());
  ASSERT_EQ(json["browsers"].size(), report.browsers.size());
  for (std::size_t i = 0; i < report.browsers.size(); ++i) {
    const BrowserResult& result = report.browsers[i];
    const JsonValue& entry = json["browsers"][i];
    EXPECT_EQ(entry["browser"], result.browser->name);
    EXPECT_EQ(entry["also"], result.browser->also);
    EXPECT_EQ(entry["family"], result.browser->manifest.name);
    EXPECT_EQ(entry["works"], result.works);
    EXPECT_EQ(entry["known"], result.known);
    // null stands for no answer, which is what a browser that works has; an empty string would be
    // an answer that is not known.
    EXPECT_EQ(entry["answer"], result.works ? JsonValue(nullptr) : JsonValue(result.answer));
    ASSERT_EQ(entry["steps"].size(), result.steps.size());
    for (std::size_t j = 0; j < result.steps.size(); ++j) {
      const Step& s = result.steps[j];
      EXPECT_EQ(entry["steps"][j]["step"], step_name(s.kind));
      EXPECT_EQ(entry["steps"][j]["found"], s.found);
      EXPECT_EQ(entry["steps"][j]["command"],
                s.fix.command.empty() ? JsonValue(nullptr) : JsonValue(s.fix.command));
    }
  }
  // Entry 4 is Firefox, the last of the five in the table's order. The stale value is not its own,
  // so its scope is HKLM.
  EXPECT_EQ(json["browsers"][4]["scope"], "HKLM");
  EXPECT_EQ(json["browsers"][4]["callers"], JsonValue::array({ADDON_ID}));
  // Where the key was found, as values.
  const JsonValue& chrome_steps = json["browsers"][0]["steps"];
  // The stale key is what Chrome's registry step reports as ok: the value was found and read. The
  // failure comes later, at the manifest.
  const auto registry_step = std::ranges::find_if(chrome_steps, [](const JsonValue& s) {
    return s["step"] == "registry" && s["verdict"] == "ok";
  });
  ASSERT_NE(registry_step, chrome_steps.end());
  EXPECT_EQ((*registry_step)["details"]["root"], "HKCU");
  // The value was set through the 64-bit view. Chrome reads the 32-bit view of HKCU first, and
  // both show the same key.
  EXPECT_EQ((*registry_step)["details"]["view"], "32-bit");
  EXPECT_EQ((*registry_step)["details"]["key"], CHROME_KEY);
  EXPECT_EQ((*registry_step)["details"]["type"], "REG_SZ");
  EXPECT_EQ(json["probes"].back()["details"]["state"], "not_running");
}

}  // namespace
}  // namespace tarnwick::check_test
