/*
 * Runs install, uninstall and repair against a machine made of in-memory files, registry and
 * access lists. A test sets up a state, often by a real install followed by some damage, runs a
 * command with hand-built options, and compares the outcome's status and texts as well as the
 * files and registry keys left behind. Snapshots of the registry taken before a command show that
 * a refusal or a repeated run changed nothing. The order inside a test matters: damage, lost
 * rights and unreadable keys come after the install that needs a healthy machine.
 */
#include "ctl/registration.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ctl/fake_system.h"
#include "ctl/manifest.h"
#include "ctl/repair.h"

namespace tarnwick::registration_test {
namespace {

using testing::FakeMachine;
using testing::FakeSecurity;
using testing::format_named;
using testing::sz;

// The folder holds a space, a percent sign and a letter outside ASCII, so the paths in manifests,
// keys and printed commands are put to the test throughout.
constexpr std::string_view FOLDER = "C:\\Users\\Zoë\\100% Tarnwick";
const std::string HOST = std::string(FOLDER) + "\\tarnwick_nmh.exe";
const std::string CHROMIUM_MANIFEST = std::string(FOLDER) + "\\com.tarnwick.nmh.chromium.json";
const std::string FIREFOX_MANIFEST = std::string(FOLDER) + "\\com.tarnwick.nmh.firefox.json";
const std::string CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";
const std::string ADDON_ID = "tarnwick@example.com";

// Tests pick keys by position: 0 is Chrome, 1 Edge, 2 Chromium and 3 Firefox. The first three name
// the Chromium manifest and the last the Firefox one, so a new entry or another order affects the
// tests that index into this list.
const char* const HOST_KEYS[] = {
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh",
};

// Index 0 is the Chromium format and index 1 Firefox, here and in the uninstall options. An empty
// ID list leaves that format out of the install, and what is registered for it stays.
Options install_options(std::vector<std::string> chrome, std::vector<std::string> firefox,
                        bool machine = false) {
  Options options = no_options(Command::install);
  options.formats[0].ids = std::move(chrome);
  options.formats[1].ids = std::move(firefox);
  options.machine = machine;
  return options;
}

// Uninstall needs no IDs: a flag per format says whether to remove it.
Options uninstall_options(bool chrome, bool firefox, bool machine = false) {
  Options options = no_options(Command::uninstall);
  options.formats[0].chosen = chrome;
  options.formats[1].chosen = firefox;
  options.machine = machine;
  return options;
}

// Repair takes neither IDs nor formats; it works from what it finds registered. A dry run prints
// the changes without making them, and quiet drops the report of a successful run.
Options repair_options(bool machine = false, bool dry_run = false, bool quiet = false) {
  Options options = no_options(Command::repair);
  options.machine = machine;
  options.dry_run = dry_run;
  options.quiet = quiet;
  return options;
}

// "C:\...\tarnwick_nmh_ctl.exe" ARGUMENTS, as a fix prints it for FOLDER.
std::string command(std::string_view arguments) {
  return "\"" + std::string(FOLDER) + "\\tarnwick_nmh_ctl.exe\" " + std::string(arguments);
}

// A machine with the browsers' own keys, and another host, before and after.
struct Machine : FakeMachine {
  // The keys exist to different depths on purpose. Chrome already has NativeMessagingHosts with
  // another host in it, Edge has its product key alone, and Chromium and Mozilla have nothing.
  // Install must therefore make a different number of keys for each, and uninstall must take back
  // just those.
  Machine() {
    // Install refuses to run unless this file lies in the folder. Its content plays no part in
    // these tests, so two bytes are enough.
    files.put(HOST, "MZ");
    registry.set({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Microsoft\\Edge"}, "keep",
                 sz("1"));
    registry.set_default(RegRoot::current_user, RegView::bits64,
                         "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\other.host",
                         sz("C:\\other\\host.json"));
    registry.make_key({RegRoot::current_user, RegView::bits64, "SOFTWARE"});
    registry.make_key({RegRoot::local_machine, RegView::bits64, "SOFTWARE"});
  }

  Outcome run_install(const Options& options) { return install(options, FOLDER, system); }
  Outcome run_uninstall(const Options& options) { return uninstall(options, FOLDER, system); }
  Outcome run_repair(const Options& options) { return repair(options, FOLDER, system); }
  // Lets a table of mixed commands run through one call. Commands other than install and uninstall
  // go to repair.
  Outcome run_ctl_command(const Options& options) {
    switch (options.command) {
      case Command::install:
        return run_install(options);
      case Command::uninstall:
        return run_uninstall(options);
      default:
        return run_repair(options);
    }
  }
  // Reads the key's default value, the one with the empty name, in the 64-bit view. The result is
  // empty when there is no such key. The outer result is dereferenced at once, so the key must be
  // readable; tests that make a key unreadable do not ask for it here.
  std::optional<RegValue> host_value(RegRoot root, const char* key) {
    return *registry.read_value({root, RegView::bits64, key}, "");
  }
};

// The test framework builds a new fixture for each test, so each starts from the machine that the
// constructor above sets up.
struct Registration : ::testing::Test, Machine {};

// Covers the whole result of a first install: both manifests byte for byte, the four keys, and the
// record of which keys were made. The same install again must leave all of it alone.
TEST_F(Registration, InstallWritesBothManifestsAndEveryKeyAndASecondRunChangesNothing) {
  const Outcome first =
      run_install(install_options({CHROME_ID, "ponmlkjihgfedcbaponmlkjihgfedcba"}, {ADDON_ID}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(*files.bytes(CHROMIUM_MANIFEST),
            *manifest_text(format_named("chromium"), HOST,
                           {{CHROME_ID, "ponmlkjihgfedcbaponmlkjihgfedcba"}}));
  EXPECT_EQ(*files.bytes(FIREFOX_MANIFEST),
            *manifest_text(format_named("firefox"), HOST, {{ADDON_ID}}));
  for (const char* key : HOST_KEYS) {
    const auto value = host_value(RegRoot::current_user, key);
    ASSERT_TRUE(value) << key;
    // "Mozilla" in the key decides which manifest it should name, as the key list holds no format
    // of its own.
    EXPECT_EQ(value->text, std::string(key).find("Mozilla") != std::string::npos
                               ? FIREFOX_MANIFEST
                               : CHROMIUM_MANIFEST);
  }
  // The highest key made on the way, for uninstall: Edge existed, its NativeMessagingHosts not.
  auto record = [&](const char* key) {
    // Reads the record that install leaves on a host key, naming the topmost key it had to make.
    // Uninstall uses it to know how far up it may clear.
    return (*registry.read_value({RegRoot::current_user, RegView::bits64, key}, CREATED_KEY_VALUE))
        ->text;
  };
  // Chrome's NativeMessagingHosts was there because of the other host, so the highest key made is
  // the host's own.
  EXPECT_EQ(record(HOST_KEYS[0]),
            "HKCU\\SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh");
  EXPECT_EQ(record(HOST_KEYS[1]), "HKCU\\SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts");
  // Nothing of Chromium or Mozilla existed below SOFTWARE, so for these two the record names the
  // product key itself.
  EXPECT_EQ(record(HOST_KEYS[2]), "HKCU\\SOFTWARE\\Chromium");
  EXPECT_EQ(record(HOST_KEYS[3]), "HKCU\\SOFTWARE\\Mozilla");
  // An install for one user must not reach into HKLM.
  EXPECT_FALSE(*registry.key_exists({RegRoot::local_machine, RegView::bits64, HOST_KEYS[0]}));

  // Taken after the first install, so that the comparison below shows what the second one did.
  const auto keys = registry.dump();
  const auto manifests = files.entries().size();
  const Outcome second =
      run_install(install_options({CHROME_ID, "ponmlkjihgfedcbaponmlkjihgfedcba"}, {ADDON_ID}));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_EQ(files.entries().size(), manifests);
}

// Install followed by uninstall must give back the registry as it was, except for what somebody
// else added in between.
TEST_F(Registration, UninstallLeavesExactlyWhatWasThereBefore) {
  const auto before = registry.dump();
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // Chromium is set up while the host is registered: its own value stays after uninstall.
  registry.set({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Chromium"}, "later", sz("1"));
  const Outcome removed = run_uninstall(uninstall_options(true, true));
  ASSERT_EQ(removed.status, 0) << removed.err;

  // The dump has one entry for a key and another for a value in it, in lower case. Both belonging
  // to the later Chromium setting are taken out, and each erase returning 1 proves that the entry
  // was there. What remains must equal the dump from before the install. The product key survives
  // although install made it, because it now holds a value of someone else's.
  auto after = registry.dump();
  EXPECT_EQ(after.erase("0:1:software\\chromium@later"), 1u);
  EXPECT_EQ(after.erase("0:1:software\\chromium"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(files.entries().size(), 1u);  // the host alone

  // Removing what is already gone is a success, not an error, and the message says that there was
  // nothing to do.
  const Outcome again = run_uninstall(uninstall_options(true, true));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to remove for this user (HKCU)\n");
}

// Leaving a format out of a command means "leave it alone", not "remove it". The test replaces the
// Chromium registration while Firefox's stays, then removes Firefox's while Chromium's stays.
TEST_F(Registration, InstallAndUninstallChangeOnlyTheFormatsTheyAreGiven) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // Kept as bytes and as a registry value, so the checks below notice a rewrite with different
  // content as well as a removal.
  const auto firefox_manifest = files.bytes(FIREFOX_MANIFEST);
  const auto firefox_key = host_value(RegRoot::current_user, HOST_KEYS[3]);

  const std::string other_id = "ponmlkjihgfedcbaponmlkjihgfedcba";
  // The empty Firefox list stands for a command line without --firefox. The new Chromium ID
  // replaces the old one instead of joining it, as the manifest comparison below shows.
  const Outcome chrome_only = run_install(install_options({other_id}, {}));
  ASSERT_EQ(chrome_only.status, 0) << chrome_only.err;
  EXPECT_EQ(*files.bytes(CHROMIUM_MANIFEST),
            *manifest_text(format_named("chromium"), HOST, {{other_id}}));
  EXPECT_EQ(files.bytes(FIREFOX_MANIFEST), firefox_manifest);
  EXPECT_EQ(host_value(RegRoot::current_user, HOST_KEYS[3]), firefox_key);
  // It says so, with the command that would remove it.
  EXPECT_NE(chrome_only.out.find("Left the registration of Firefox for this user (HKCU) as it is "
                                 "(no --firefox ID given); to remove it: \"" +
                                 std::string(FOLDER) +
                                 "\\tarnwick_nmh_ctl.exe\" uninstall "
                                 "--firefox\n"),
            std::string::npos)
      << chrome_only.out;

  ASSERT_EQ(run_uninstall(uninstall_options(false, true)).status, 0);
  EXPECT_FALSE(files.bytes(FIREFOX_MANIFEST));
  // The product key goes too, since install had made it and nothing else is in it.
  EXPECT_FALSE(*registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Mozilla"}));
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_TRUE(host_value(RegRoot::current_user, HOST_KEYS[0]));
  // Nothing of Firefox is left to mention.
  EXPECT_EQ(run_install(install_options({other_id}, {})).out.find("Left"), std::string::npos);
}

// The MSI package writes the host keys itself, and its manifests name the host by a relative
// path. A hand install in its folder adds no value of its own to keys it did not make; repair
// finds the package's registration right as it is.
TEST_F(Registration, AKeyThatInstallDidNotMakeGetsNoValueOfOurs) {
  // Sets the default values directly, without running install, so these keys carry no record of
  // who made them.
  for (const char* key : HOST_KEYS) {
    const bool firefox = std::string_view(key).find("Mozilla") != std::string_view::npos;
    registry.set_default(RegRoot::current_user, RegView::bits64, key,
                         sz(firefox ? FIREFOX_MANIFEST : CHROMIUM_MANIFEST));
  }
  // The path is a bare file name. Repair must accept it as naming the host in the manifest's own
  // folder and must not turn it into a full path.
  files.put(CHROMIUM_MANIFEST, R"({"name": "com.tarnwick.nmh", "description": "d", "path": )"
                               R"("tarnwick_nmh.exe", "type": "stdio", "allowed_origins": )"
                               R"(["chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/"]})");
  files.put(FIREFOX_MANIFEST, R"({"name": "com.tarnwick.nmh", "description": "d", "path": )"
                              R"("tarnwick_nmh.exe", "type": "stdio", "allowed_extensions": )"
                              R"(["tarnwick-test@tarnwick.example"]})");
  const auto keys = registry.dump();
  const auto package_files = files.entries().size();
  const Outcome repaired = run_repair(repair_options());
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out,
            "Chrome, Chromium, Edge and Brave, registered for this user (HKCU): right for this "
            "copy, nothing to change\nFirefox, registered for this user (HKCU): right for this "
            "copy, nothing to change\n");
  // Repair was content, so neither the keys nor the number of files may have changed.
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_EQ(files.entries().size(), package_files);

  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // After a real install on top, the default value with the empty name must still be the sole
  // value of each key. A record of made keys here would let uninstall remove keys that belong to
  // the package.
  for (const char* key : HOST_KEYS) {
    EXPECT_EQ(*registry.value_names({RegRoot::current_user, RegView::bits64, key}),
              std::vector<std::string>{""})
        << key;
  }
  // Where the package recorded its IDs, the record follows what install registers.
  const RegLocation firefox_key{RegRoot::current_user, RegView::bits64, HOST_KEYS[3]};
  // From here on the key has an ID record, as if the package had written it. Install adds no such
  // value to a key it did not make, but it keeps an existing one current.
  registry.set(firefox_key, IDS_RECORD_VALUE, sz("tarnwick-test@tarnwick.example"));
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID, "b@c"})).status, 0);
  EXPECT_EQ(*registry.read_value(firefox_key, IDS_RECORD_VALUE), sz(ADDON_ID + " b@c"));
  // The default value and the ID record, and still no record of made keys.
  EXPECT_EQ(registry.value_names(firefox_key)->size(), 2u);
}

TEST_F(Registration, MachineWithoutRightsChangesNothingAndSaysWhatToRun) {
  // Installed while HKLM can still be written. Deleting a manifest afterwards gives the repair
  // below something to do, as a repair without work would succeed even without rights.
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  files.erase(CHROMIUM_MANIFEST);
  registry.machine_writable = false;
  const auto keys = registry.dump();
  const auto file_count = files.entries().size();
  // Pairs the options with the arguments the advice must print. When both formats are chosen for
  // uninstall, the printed command names neither; when one is chosen, it names that one.
  const std::pair<Options, std::string> cases[] = {
      {install_options({CHROME_ID}, {ADDON_ID}, true),
       "install --chrome " + CHROME_ID + " --firefox " + ADDON_ID + " --machine"},
      {uninstall_options(true, true, true), "uninstall --machine"},
      {uninstall_options(false, true, true), "uninstall --firefox --machine"},
      {repair_options(true), "repair --machine"},
  };
  for (const auto& [options, again] : cases) {
    const Outcome outcome = run_ctl_command(options);
    EXPECT_EQ(outcome.status, 1) << again;
    EXPECT_NE(outcome.err.find("administrator rights are needed to change HKLM, and nothing was "
                               "changed. From an administrator command prompt, run:\n  " +
                               command(again) + "\n"),
              std::string::npos)
        << outcome.err;
    // The lack of rights must be noticed before the first change, manifests included: they lie in
    // a folder that could be written even where HKLM could not.
    EXPECT_EQ(registry.dump(), keys);
    EXPECT_EQ(files.entries().size(), file_count);
  }
  // Looking needs no rights, nor does a repair with nothing to change.
  const Outcome dry = run_repair(repair_options(true, true));
  // A dry run changes nothing, so it reports the missing manifest with status 0 although HKLM is
  // closed.
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("Would write \"" + CHROMIUM_MANIFEST + "\" (it was missing)"),
            std::string::npos)
      << dry.out;
  // Rights come back for one repair and are taken away again. The last repair then finds
  // everything in order and succeeds without them.
  registry.machine_writable = true;
  ASSERT_EQ(run_repair(repair_options(true)).status, 0);
  registry.machine_writable = false;
  EXPECT_EQ(run_repair(repair_options(true)).status, 0);
}

// The two scopes are separate in the registry but share the manifest files of one folder. An
// install for the machine writes no user keys, and an uninstall for the machine must spare files
// that the user's keys still name.
TEST_F(Registration, MachineWithRightsWritesHklmOnly) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  for (const char* key : HOST_KEYS) {
    EXPECT_TRUE(host_value(RegRoot::local_machine, key)) << key;
    EXPECT_FALSE(host_value(RegRoot::current_user, key)) << key;
  }
  // Per user as well, from the same folder: uninstalling one keeps the manifests the other uses.
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // The user's keys still point at both manifests, so they are kept and the output says so.
  const Outcome removed = run_uninstall(uninstall_options(true, true, true));
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find("Kept"), std::string::npos) << removed.out;
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_FALSE(host_value(RegRoot::local_machine, HOST_KEYS[0]));
  // HKLM held nothing below SOFTWARE at the start, so the whole chain down to the host key was
  // made by install and goes with it.
  EXPECT_FALSE(*registry.key_exists({RegRoot::local_machine, RegView::bits64, "SOFTWARE\\Google"}));
  EXPECT_TRUE(host_value(RegRoot::current_user, HOST_KEYS[0]));
}

// A registration for the machine makes every user's browser start the program in this folder, so
// whoever can change the folder could change what they all run. Install has to look at the access
// lists of the host, its folder and the folders above, and refuse before it writes anything.
TEST_F(Registration, MachineRefusesAFolderOthersMayChangeBeforeWritingAnything) {
  // Gives the Users group the access mask that the first case below expects to see spelled out as
  // adding files, adding folders and deleting or renaming.
  const ObjectSecurity users_modify{
      "S-1-5-32-544",
      std::vector<AccessEntry>{{AccessEntry::Kind::allow, false, true, 0x1301bf, "S-1-5-32-545"}}};
  const std::string profile = "C:\\Users\\Zoë";
  // Each case changes one access list of an otherwise sound machine and lists the pieces of text
  // the refusal must contain.
  struct Case {
    const char* what;
    std::function<void(FakeSecurity&)> setup;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"users may change the folder",
       [&](FakeSecurity& s) { s.set(FOLDER, users_modify); },
       {"refused: every user's browser would start what is registered from \"" +
            std::string(FOLDER) + "\"",
        "\"" + std::string(FOLDER) +
            "\": BUILTIN\\Users (S-1-5-32-545) may add files to it, add folders to it and delete "
            "or rename it\n"}},
      {"an ordinary user owns a folder above it",
       [&](FakeSecurity& s) {
         // The access list stays the fake's safe one and the owner alone changes. Ownership is
         // enough for a refusal, since an owner may rewrite the permissions.
         s.set(profile, {"S-1-5-21-7-7-7-1001", FakeSecurity::safe().dacl});
       },
       {"\"" + profile + "\": S-1-5-21-7-7-7-1001 owns it, and so may change its permissions\n"}},
      {"an access list that cannot be read",
       [&](FakeSecurity& s) { s.fail(HOST, IoError::from_os(5)); },
       {"who may change what it would register cannot be read",
        "\"" + HOST + "\": system text 5 (Windows error 5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, so that one case's access list cannot cause the next one's
    // refusal. It is a plain fake without the fixture's keys, hence the host is put in by hand and
    // install is called directly.
    FakeMachine machine;
    machine.files.put(HOST, "MZ");
    c.setup(machine.security);
    const auto keys = machine.registry.dump();
    const Outcome outcome =
        install(install_options({CHROME_ID}, {ADDON_ID}, true), FOLDER, machine.system);
    EXPECT_EQ(outcome.status, 1);
    // The refusal goes to the error text alone; the normal output must not suggest that something
    // was done.
    EXPECT_EQ(outcome.out, "");
    for (const std::string& text : c.said) {
      EXPECT_NE(outcome.err.find(text), std::string::npos) << text << "\nin:\n" << outcome.err;
    }
    // The fix: a copy under %ProgramFiles% registered with the same IDs, or the package.
    EXPECT_NE(outcome.err.find("robocopy \"" + std::string(FOLDER) +
                               "\" \"%ProgramFiles%\\tarnwick_nmh\" tarnwick_nmh.exe "
                               "tarnwick_nmh_ctl.exe\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("\"%ProgramFiles%\\tarnwick_nmh\\tarnwick_nmh_ctl.exe\" install "
                               "--machine --chrome " +
                               CHROME_ID + " --firefox " + ADDON_ID + "\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("msiexec /i tarnwick_nmh-"), std::string::npos) << outcome.err;
    // Checked before the per-user install below, which does change the registry and adds
    // manifests. One file means the host alone.
    EXPECT_EQ(machine.registry.dump(), keys);
    EXPECT_EQ(machine.files.entries().size(), 1u);
    // Per user, the same folder is the user's to change.
    EXPECT_EQ(install(install_options({CHROME_ID}, {ADDON_ID}), FOLDER, machine.system).status, 0);
  }
}

// The same rule as for install: a repair for every user would confirm a registration from a folder
// that others may change, so it is refused too.
TEST_F(Registration, RepairForEveryUserRefusesAFolderOthersMayChangeBeforeChangingAnything) {
  // The install comes first, while the folder is still sound; once the access list is changed it
  // would be refused. The deleted manifest gives the repair a change that it must then hold back.
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  files.erase(FIREFOX_MANIFEST);
  security.set(FOLDER,
               {"S-1-5-32-544", std::vector<AccessEntry>{{AccessEntry::Kind::allow, false, true,
                                                          0x1301bf, "S-1-5-32-545"}}});
  const auto keys = registry.dump();
  const Outcome outcome = run_repair(repair_options(true));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("tarnwick_nmh_ctl repair --machine: refused: every user's browser "
                             "would start what is registered from \"" +
                             std::string(FOLDER) + "\""),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("\"%ProgramFiles%\\tarnwick_nmh\\tarnwick_nmh_ctl.exe\" repair "
                             "--machine\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(registry.dump(), keys);
  // The missing manifest is still missing, so the refusal came before the first write.
  EXPECT_FALSE(files.bytes(FIREFOX_MANIFEST));
  // Showing what it would change is no registration.
  EXPECT_EQ(run_repair(repair_options(true, true)).status, 0);
}

// Deleting a manifest that another scope still uses would break the host for other users. When it
// cannot be found out whether it is in use, the file stays, the output says why, and the uninstall
// still counts as a success.
TEST_F(Registration, AManifestStaysWhenTheOtherScopesUseOfItCannotBeRead) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // The machine's Edge key, which might point at the same manifest, cannot be read.
  registry.make_unreadable({RegRoot::local_machine, RegView::bits64, HOST_KEYS[1]});
  const Outcome removed = run_uninstall(uninstall_options(true, false));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Kept \"" + CHROMIUM_MANIFEST +
                             "\": whether the registration for "
                             "every user uses it is not known, since HKLM\\" +
                             std::string(HOST_KEYS[1]) + " (system text 5 (Windows error 5))"),
            std::string::npos)
      << removed.out;
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  // The doubt concerns the shared file alone; the user's own key is removed as asked.
  EXPECT_FALSE(host_value(RegRoot::current_user, HOST_KEYS[0]));
}

// Uninstall clears upward from the host key. Install made SOFTWARE\Mozilla, NativeMessagingHosts
// below it and the host key; with the middle one unreadable, nobody can tell whether it is empty,
// so it and the key above it stay.
TEST_F(Registration, AKeyAboveThatCannotBeReadIsKept) {
  ASSERT_EQ(run_install(install_options({}, {ADDON_ID})).status, 0);
  registry.make_unreadable(
      {RegRoot::current_user, RegView::bits64, "SOFTWARE\\Mozilla\\NativeMessagingHosts"});
  const Outcome removed = run_uninstall(uninstall_options(false, true));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Kept HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts: it cannot be "
                             "read"),
            std::string::npos)
      << removed.out;
  EXPECT_TRUE(*registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Mozilla"}));
}

// Registering a host that is not there would leave the browsers pointing at nothing. The host was
// the only file, so an empty file list also shows that no manifest was written before the refusal.
TEST_F(Registration, RefusedWithoutTheHostBesideIt) {
  files.erase(HOST);
  const auto keys = registry.dump();
  const Outcome outcome = run_install(install_options({CHROME_ID}, {}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("tarnwick_nmh.exe\" not found"), std::string::npos) << outcome.err;
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_TRUE(files.entries().empty());
}

// The message must name the key that could not be written. The failure is switched on just before
// the install, after the constructor has set up its own keys.
TEST_F(Registration, AFailedWriteIsReportedWithStatus1) {
  registry.fail_writes = true;
  const Outcome outcome = run_install(install_options({CHROME_ID}, {}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("cannot write HKCU\\SOFTWARE\\Google\\Chrome"), std::string::npos)
      << outcome.err;
}

// The record is an ordinary registry value that anyone with access to the key can edit, so
// uninstall must not follow it blindly.
TEST_F(Registration, UninstallRemovesOnlyKeysOfItsOwnChainWhateverTheRecordSays) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {})).status, 0);
  // The changed record claims that install made HKCU\SOFTWARE itself. Following it upward would
  // take away a key shared by all programs, so both that key and Edge's product key must still be
  // there afterwards.
  registry.set({RegRoot::current_user, RegView::bits64, HOST_KEYS[1]}, CREATED_KEY_VALUE,
               sz("HKCU\\SOFTWARE"));
  ASSERT_EQ(run_uninstall(uninstall_options(true, false)).status, 0);
  EXPECT_TRUE(*registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE"}));
  EXPECT_TRUE(
      *registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Microsoft\\Edge"}));
}

// -------------------------------------------------------------------------------------------
// repair

constexpr std::string_view OLD_FOLDER = "C:\\Old Place\\Tarnwick";
const std::string OLD_CHROMIUM_MANIFEST =
    std::string(OLD_FOLDER) + "\\com.tarnwick.nmh.chromium.json";

// Every file under `from` now under `to`, as Explorer moves a folder.
void move_folder(testing::FakeFiles& files, std::string_view from, std::string_view to) {
  // A copy, because the loop removes and adds files while it walks the list.
  const auto entries = files.entries();
  for (const auto& [path, entry] : entries) {
    // Paths are listed in lower case, so the folder is lowered before comparing. The added
    // backslash keeps out a folder whose name merely begins the same way, such as "Tarnwick2"
    // beside "Tarnwick".
    if (!path.starts_with(testing::lower(from) + "\\")) continue;
    files.erase(path);
    // Cuts off the old folder by its length. With "C:\Old Place\Tarnwick", 21 characters, the rest
    // is "\tarnwick_nmh.exe", which is put behind the new folder.
    files.put(std::string(to) + path.substr(from.size()), entry.bytes, entry.kind);
  }
}

// The lines of a dry run, as the repair itself prints them.
std::string as_done(std::string text) {
  // The pairs of wording that must match between a dry run and the repair itself; a new kind of
  // change with its own verb needs an entry here.
  static constexpr std::pair<std::string_view, std::string_view> VERBS[] = {
      {"Would write", "Wrote"},
      {"Would make", "Made"},
      {"Would set", "Set"},
      {"Would remove", "Removed"}};
  for (const auto& [would, done] : VERBS) {
    // The search goes on from the place just replaced. That ends, because no replacement contains
    // the phrase being looked for.
    for (auto at = text.find(would); at != std::string::npos; at = text.find(would, at)) {
      text.replace(at, would.size(), done);
    }
  }
  // Drops the closing line, which the real repair does not print. For instance, "Would write X"
  // followed by that line becomes "Wrote X". If the line is absent, find returns npos and the
  // whole text is kept.
  return text.substr(0, text.find("Nothing was changed (--dry-run).\n"));
}

// Works with two machines per case. One is set up as it should be, the other is broken and then
// repaired, and the two must end with the same registry and the same files. That catches leftovers
// and missing records that a check of single values would overlook.
TEST_F(Registration, RepairMendsEachStaleRegistrationAndThenChangesNothing) {
  // The flag chooses between the repair for this user and the one for every user. Breakage and
  // reference are functions because each case needs machines of its own.
  struct Case {
    std::string_view what;
    std::function<void(Machine&)> breakage;
    bool machine;
    // The state repair must reach, on a fresh machine.
    std::function<void(Machine&)> reference;
    std::vector<std::string> said;  // in what the repair prints
  };
  // An assertion that fails in one of these helpers leaves the helper, not the test, so the checks
  // that follow still run and report too.
  const auto install_here = [](Machine& m) {
    ASSERT_EQ(m.run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  };
  const auto install_for_the_machine = [](Machine& m) {
    ASSERT_EQ(m.run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  };
  // Registers a copy in the old folder and takes the host out of the new one, so that what ends up
  // in the new folder is decided by the case: moved there, or unpacked afresh.
  const auto install_old_copy = [](Machine& m) {
    m.files.put(std::string(OLD_FOLDER) + "\\tarnwick_nmh.exe", "MZ");
    ASSERT_EQ(install(install_options({CHROME_ID}, {ADDON_ID}), OLD_FOLDER, m.system).status, 0);
    m.files.erase(HOST);
  };
  // The functions in this table capture the helpers above by reference, which works because both
  // live until the loop below has finished.
  const Case cases[] = {
      {"the folder was moved",
       [&](Machine& m) {
         install_old_copy(m);
         // Moved after the install, so two things are stale at once: the keys name manifests in
         // the old folder, and the moved manifests name the host there. The repair must mend both,
         // and the expected lines cover one of each.
         move_folder(m.files, OLD_FOLDER, FOLDER);
       },
       false,
       install_here,
       {"Wrote \"" + CHROMIUM_MANIFEST +
            "\" (it named the host \"C:\\Old Place\\Tarnwick\\"
            "tarnwick_nmh.exe\"): now for \"" +
            HOST + "\", allowing chrome-extension://" + CHROME_ID + "/\n",
        "Set HKCU\\" + std::string(HOST_KEYS[0]) + " to \"" + CHROMIUM_MANIFEST +
            "\" (it named \"" + OLD_CHROMIUM_MANIFEST + "\")\n"}},
      {"the old folder was deleted and a new copy unpacked elsewhere",
       [&](Machine& m) {
         // With both old manifests deleted, the IDs survive only in the records that install left
         // in the registry, and the new manifests must be built from those.
         install_old_copy(m);
         m.files.erase(OLD_CHROMIUM_MANIFEST);
         m.files.erase(std::string(OLD_FOLDER) + "\\com.tarnwick.nmh.firefox.json");
         m.files.erase(std::string(OLD_FOLDER) + "\\tarnwick_nmh.exe");
         m.files.put(HOST, "MZ");
       },
       false,
       install_here,
       {"(it was missing): now for \"" + HOST +
        "\", allowing tarnwick@example.com (the IDs "
        "recorded in HKCU\\SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh)\n"}},
      {"a manifest was deleted",
       [&](Machine& m) {
         install_here(m);
         // The keys are right and the file they name is missing, so the repair has to write the
         // file and leave the keys as they are.
         m.files.erase(FIREFOX_MANIFEST);
       },
       false,
       install_here,
       {"Firefox, registered for this user (HKCU):\n  Wrote"}},
      {"a manifest no longer parses, and a key that install made is gone",
       [&](Machine& m) {
         install_here(m);
         // The comma before the brace makes this invalid for Chrome's reader. The IDs in it
         // therefore do not count, and the repair falls back on the record.
         m.files.put(CHROMIUM_MANIFEST, "{\"name\": \"com.tarnwick.nmh\",}");
         // Deleted from the lowest key upward. The repair has to make both again with the same
         // record of made keys as a fresh install, since the registry is compared with the
         // reference in full.
         ASSERT_TRUE(m.registry.delete_key({RegRoot::current_user, RegView::bits64, HOST_KEYS[1]}));
         ASSERT_TRUE(m.registry.delete_key({RegRoot::current_user, RegView::bits64,
                                            "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts"}));
         m.registry.set({RegRoot::current_user, RegView::bits64, HOST_KEYS[0]}, "",
                        sz("C:\\Elsewhere\\com.tarnwick.nmh.chromium.json"));
       },
       false,
       install_here,
       {"(it is not valid JSON as Chrome reads it)", "(the IDs recorded in HKCU\\",
        "Made HKCU\\" + std::string(HOST_KEYS[1]) + ", naming \"" + CHROMIUM_MANIFEST + "\"\n"}},
      {"a hand-edited manifest allows an ID that no extension can have",
       [&](Machine& m) {
         install_here(m);
         // The second ID has 31 letters, one short of the 32 an extension ID needs. The manifest
         // is otherwise what install would write, so the repair drops that entry and keeps the
         // good one.
         m.files.put(CHROMIUM_MANIFEST,
                     *manifest_text(format_named("chromium"), HOST,
                                    {{CHROME_ID, "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNO"}}));
       },
       false,
       install_here,
       {"(it allowed \"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNO/\", which no "
        "extension can be)"}},
      {"a stale user's key in front of a good registration for every user",
       [&](Machine& m) {
         install_for_the_machine(m);
         // Browsers look at the user's key before HKLM, so this stale value hides a good
         // registration. The repair removes the key instead of pointing it at this copy, since the
         // registration for every user is enough.
         m.registry.set_default(RegRoot::current_user, RegView::bits64, HOST_KEYS[0],
                                sz(OLD_CHROMIUM_MANIFEST));
       },
       false,
       install_for_the_machine,
       {"Removed HKCU\\" + std::string(HOST_KEYS[0]) + ", which named \"" + OLD_CHROMIUM_MANIFEST +
        "\": the registration for every user (HKLM) serves this copy"}},
      {"a stale key in HKLM's 32-bit view, which the browsers read first",
       [&](Machine& m) {
         install_for_the_machine(m);
         // The 64-bit registration is sound; it is the stale key in front of it that has to go.
         m.registry.set_default(RegRoot::local_machine, RegView::bits32, HOST_KEYS[2],
                                sz(OLD_CHROMIUM_MANIFEST));
       },
       // The keys above it are not ours to remove.
       true,
       [&](Machine& m) {
         install_for_the_machine(m);
         // Setting the stale value also brought the keys above it into being, and the repair
         // removes the host key alone. The reference must therefore hold these empty parents, or
         // the comparison would fail.
         m.registry.make_key(
             {RegRoot::local_machine, RegView::bits32, "SOFTWARE\\Chromium\\NativeMessagingHosts"});
       },
       {"Removed HKLM\\SOFTWARE\\WOW6432Node\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh, "
        "which named \"" +
        OLD_CHROMIUM_MANIFEST + "\": the browsers read it before HKLM\\" +
        std::string(HOST_KEYS[2])}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine reference;
    c.reference(reference);
    Machine broken;
    c.breakage(broken);

    // A dry run lists the very changes the repair then makes, and makes none.
    const auto keys = broken.registry.dump();
    // Kept to compare the number of files after the dry run; the registry is compared entry by
    // entry.
    const auto file_entries = broken.files.entries();
    const Outcome dry = broken.run_repair(repair_options(c.machine, true));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("Nothing was changed (--dry-run).\n"), std::string::npos) << dry.out;
    EXPECT_EQ(broken.registry.dump(), keys);
    EXPECT_EQ(broken.files.entries().size(), file_entries.size());

    const Outcome repaired = broken.run_repair(repair_options(c.machine));
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.err, "");
    // Comparing the two texts ties the dry run to the repair: a change announced but not made, or
    // made but not announced, shows up here.
    EXPECT_EQ(repaired.out, as_done(dry.out));
    for (const std::string& said : c.said) {
      EXPECT_NE(repaired.out.find(said), std::string::npos) << said << "\nin\n" << repaired.out;
    }
    EXPECT_EQ(broken.registry.dump(), reference.registry.dump());
    // The equal count, together with the comparison of each reference file below, shows that no
    // stray file was left behind.
    EXPECT_EQ(broken.files.entries().size(), reference.files.entries().size());
    for (const auto& [path, entry] : reference.files.entries()) {
      EXPECT_EQ(broken.files.bytes(path), entry.bytes) << path;
    }

    // A second run finds nothing to do, and --quiet says nothing of it.
    const Outcome again = broken.run_repair(repair_options(c.machine, false, true));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(broken.registry.dump(), reference.registry.dump());
  }
}

TEST_F(Registration, RepairWithoutAnyIdSaysWhichInstallToRunAndChangesNothing) {
  // Keys that install did not make, so without a record, and the manifests gone.
  registry.set_default(RegRoot::current_user, RegView::bits64, HOST_KEYS[3], sz(FIREFOX_MANIFEST));
  // Chrome's key is stale but a good manifest lies in this folder, so this half can be repaired.
  // Firefox's key has neither a manifest nor a record to take IDs from.
  registry.set_default(RegRoot::current_user, RegView::bits64, HOST_KEYS[0],
                       sz(OLD_CHROMIUM_MANIFEST));
  files.put(CHROMIUM_MANIFEST, *manifest_text(format_named("chromium"), HOST, {{CHROME_ID}}));
  const auto keys = registry.dump();
  const Outcome outcome = run_repair(repair_options(false, false, true));
  EXPECT_EQ(outcome.status, 1);
  // Compared in full, because the command at the end is meant to be copied: it must name this
  // folder's program and leave ID for the user to fill in.
  EXPECT_EQ(outcome.err,
            "tarnwick_nmh_ctl repair: cannot repair the registration of Firefox for this user "
            "(HKCU): no add-on ID is to be found: \"" +
                FIREFOX_MANIFEST +
                "\" is missing, and its keys keep no record of one. Register it again with the "
                "add-on ID (name@domain or {GUID}):\n  " +
                command("install --firefox ID") + "\n");
  // The other format is repaired all the same, and --quiet keeps what changed, since the run
  // failed.
  EXPECT_NE(outcome.out.find("Set HKCU\\" + std::string(HOST_KEYS[0])), std::string::npos)
      << outcome.out;
  // The key still names a file that does not exist. The repair leaves it as it was, since without
  // an ID it has no manifest to write.
  EXPECT_EQ(host_value(RegRoot::current_user, HOST_KEYS[3]), sz(FIREFOX_MANIFEST));
  EXPECT_FALSE(files.bytes(FIREFOX_MANIFEST));
  EXPECT_NE(registry.dump(), keys);
}

TEST_F(Registration, ARepairThatFailsHalfWaySaysWhatItChangedAndLeavesTheRest) {
  files.put(std::string(OLD_FOLDER) + "\\tarnwick_nmh.exe", "MZ");
  // Installed from the old folder and then moved, so both formats are stale. That allows the test
  // to see where the work stops.
  ASSERT_EQ(install(install_options({CHROME_ID}, {ADDON_ID}), OLD_FOLDER, system).status, 0);
  move_folder(files, OLD_FOLDER, FOLDER);
  // The moved Firefox manifest still names the old host. It is kept to show that the repair did
  // not get as far as this file.
  const auto firefox_manifest = files.bytes(FIREFOX_MANIFEST);
  const auto keys = registry.dump();
  // The manifests can be written, the registry cannot.
  registry.fail_writes = true;
  const Outcome outcome = run_repair(repair_options(false, false, true));
  EXPECT_EQ(outcome.status, 1);
  // The manifest is written before the keys that name it, so this one change is on record when the
  // first key fails. Quiet does not suppress it, because the run did not succeed.
  EXPECT_EQ(outcome.out,
            "Chrome, Chromium, Edge and Brave, registered for this user (HKCU):\n  Wrote \"" +
                CHROMIUM_MANIFEST + "\" (it named the host \"" + std::string(OLD_FOLDER) +
                "\\tarnwick_nmh.exe\"): now for \"" + HOST + "\", allowing chrome-extension://" +
                CHROME_ID + "/\n");
  EXPECT_NE(outcome.err.find("cannot write HKCU\\" + std::string(HOST_KEYS[0])), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("stopped there: the changes listed above were made, and nothing "
                             "after them\n"),
            std::string::npos)
      << outcome.err;
  // No key was changed, and Firefox, which comes second, was not started.
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_EQ(files.bytes(FIREFOX_MANIFEST), firefox_manifest);

  // Once the registry may be written, the repair finishes the work.
  registry.fail_writes = false;
  // The half-done state is itself something repair can start from: no cleaning up is needed before
  // running it again.
  EXPECT_EQ(run_repair(repair_options()).status, 0);
  EXPECT_EQ(host_value(RegRoot::current_user, HOST_KEYS[3]), sz(FIREFOX_MANIFEST));
}

// The repair of one scope also looks at the other. This user has no keys of their own, so the
// browsers use HKLM, and that registration lacks a manifest which this run has no right to
// restore.
TEST_F(Registration, RepairForThisUserSaysWhenTheRegistrationForEveryUserNeedsAnAdministrator) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  files.erase(FIREFOX_MANIFEST);
  // Taken away after the install for the machine, which needs to write HKLM.
  registry.machine_writable = false;
  const auto keys = registry.dump();
  const Outcome outcome = run_repair(repair_options());
  // Status 1 although nothing is wrong in this user's scope: the browsers still cannot start the
  // host, and a script calling the repair must learn of it.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "Nothing is registered for this user (HKCU), so there is nothing to repair there: the "
            "browsers use the registration for every user (HKLM)\n");
  // The planned changes are worded as in a dry run and indented under their registration, followed
  // by the command that would make them.
  EXPECT_EQ(outcome.err,
            "tarnwick_nmh_ctl repair: the registration for every user needs repair too, which "
            "only an administrator may make:\n  Firefox, registered for every user (HKLM):\n"
            "    Would write \"" +
                FIREFOX_MANIFEST + "\" (it was missing): now for \"" + HOST +
                "\", allowing tarnwick@example.com (the IDs recorded in HKLM\\" +
                std::string(HOST_KEYS[3]) + ")\nFrom an administrator command prompt, run:\n  " +
                command("repair --machine") + "\n");
  EXPECT_EQ(registry.dump(), keys);
}

// Repair mends registrations but does not create them: a manifest lying beside the program is no
// sign that the user wants it registered.
TEST_F(Registration, RepairWithNothingRegisteredChangesNothing) {
  files.put(FIREFOX_MANIFEST, *manifest_text(format_named("firefox"), HOST, {{ADDON_ID}}));
  const Outcome outcome = run_repair(repair_options());
  EXPECT_EQ(outcome.status, 0);
  // What would register it, with the IDs found beside the program.
  EXPECT_EQ(
      outcome.out,
      "Nothing is registered for this user (HKCU), so there is nothing to repair. To register "
      "this copy:\n  " +
          command("install --firefox " + ADDON_ID) + "\n");
  EXPECT_TRUE(registry.keys().size() > 0);
  // The suggestion was printed and not carried out.
  EXPECT_FALSE(host_value(RegRoot::current_user, HOST_KEYS[3]));
}

TEST_F(Registration, RepairLeavesAFormatWhoseKeysCannotBeRead) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // Both manifests are deleted, so both formats need the same mending and the unreadable key is
  // the one difference between them.
  files.erase(CHROMIUM_MANIFEST);
  files.erase(FIREFOX_MANIFEST);
  registry.make_unreadable({RegRoot::current_user, RegView::bits64, HOST_KEYS[3]});
  const Outcome outcome = run_repair(repair_options());
  // One format that could not be looked at makes the run fail, even though the other was mended.
  EXPECT_EQ(outcome.status, 1);
  // In words: the system's text and its code, not the error's debug form.
  EXPECT_NE(
      outcome.err.find("tarnwick_nmh_ctl repair: cannot read HKCU\\" + std::string(HOST_KEYS[3]) +
                       ": system text 5 (Windows error 5). Nothing of this registration was "
                       "changed; run it again as the browser's user\n"),
      std::string::npos)
      << outcome.err;
  // Chromium's manifest is back, built from the IDs in its records. Firefox's is left missing,
  // because without reading its key the repair cannot know what was registered.
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_FALSE(files.bytes(FIREFOX_MANIFEST));
}

}  // namespace
}  // namespace tarnwick::registration_test
