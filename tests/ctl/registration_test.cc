#include "ctl/registration.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ctl/fake_system.h"
#include "ctl/manifest.h"

namespace tarnwick::registration_test {
namespace {

using testing::FakeMachine;
using testing::FakeSecurity;
using testing::format_named;
using testing::sz;

constexpr std::string_view FOLDER = "C:\\Users\\Zoë\\100% Tarnwick";
const std::string HOST = std::string(FOLDER) + "\\tarnwick_nmh.exe";
const std::string CHROMIUM_MANIFEST = std::string(FOLDER) + "\\com.tarnwick.nmh.chromium.json";
const std::string FIREFOX_MANIFEST = std::string(FOLDER) + "\\com.tarnwick.nmh.firefox.json";
const std::string CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";
const std::string ADDON_ID = "tarnwick@example.com";

const char* const HOST_KEYS[] = {
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\com.tarnwick.nmh",
    "SOFTWARE\\Mozilla\\NativeMessagingHosts\\com.tarnwick.nmh",
};

Options install_options(std::vector<std::string> chrome, std::vector<std::string> firefox,
                        bool machine = false) {
  Options options = no_options(Command::install);
  options.formats[0].ids = std::move(chrome);
  options.formats[1].ids = std::move(firefox);
  options.machine = machine;
  return options;
}

Options uninstall_options(bool chrome, bool firefox, bool machine = false) {
  Options options = no_options(Command::uninstall);
  options.formats[0].chosen = chrome;
  options.formats[1].chosen = firefox;
  options.machine = machine;
  return options;
}

struct Registration : ::testing::Test, FakeMachine {
  void SetUp() override {
    files.put(HOST, "MZ");
    // The machine has the browsers' own keys, and another host, before and after.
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
  std::optional<RegValue> host_value(RegRoot root, const char* key) {
    return *registry.read_value({root, RegView::bits64, key}, "");
  }
};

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
    EXPECT_EQ(value->text, std::string(key).find("Mozilla") != std::string::npos
                               ? FIREFOX_MANIFEST
                               : CHROMIUM_MANIFEST);
  }
  // The highest key made on the way, for uninstall: Edge existed, its NativeMessagingHosts not.
  auto record = [&](const char* key) {
    return (*registry.read_value({RegRoot::current_user, RegView::bits64, key}, CREATED_KEY_VALUE))
        ->text;
  };
  EXPECT_EQ(record(HOST_KEYS[0]),
            "HKCU\\SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.tarnwick.nmh");
  EXPECT_EQ(record(HOST_KEYS[1]), "HKCU\\SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts");
  EXPECT_EQ(record(HOST_KEYS[2]), "HKCU\\SOFTWARE\\Chromium");
  EXPECT_EQ(record(HOST_KEYS[3]), "HKCU\\SOFTWARE\\Mozilla");
  EXPECT_FALSE(*registry.key_exists({RegRoot::local_machine, RegView::bits64, HOST_KEYS[0]}));

  const auto keys = registry.dump();
  const auto manifests = files.entries().size();
  const Outcome second =
      run_install(install_options({CHROME_ID, "ponmlkjihgfedcbaponmlkjihgfedcba"}, {ADDON_ID}));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_EQ(files.entries().size(), manifests);
}

TEST_F(Registration, UninstallLeavesExactlyWhatWasThereBefore) {
  const auto before = registry.dump();
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // Chromium is set up while the host is registered: its own value stays after uninstall.
  registry.set({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Chromium"}, "later", sz("1"));
  const Outcome removed = run_uninstall(uninstall_options(true, true));
  ASSERT_EQ(removed.status, 0) << removed.err;

  auto after = registry.dump();
  EXPECT_EQ(after.erase("0:1:software\\chromium@later"), 1u);
  EXPECT_EQ(after.erase("0:1:software\\chromium"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(files.entries().size(), 1u);  // the host alone

  const Outcome again = run_uninstall(uninstall_options(true, true));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to remove for this user (HKCU)\n");
}

TEST_F(Registration, AFamilyGivenNoIdIsUnregistered) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {})).status, 0);
  EXPECT_FALSE(files.bytes(FIREFOX_MANIFEST));
  EXPECT_FALSE(*registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Mozilla"}));
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));

  ASSERT_EQ(run_install(install_options({}, {ADDON_ID})).status, 0);
  EXPECT_FALSE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_FALSE(
      *registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Chromium"}));
  EXPECT_FALSE(*registry.key_exists({RegRoot::current_user, RegView::bits64, HOST_KEYS[0]}));
  // The other host's key, and so Google\Chrome, stay.
  EXPECT_TRUE(*registry.key_exists({RegRoot::current_user, RegView::bits64,
                                    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\other.host"}));
}

TEST_F(Registration, MachineWithoutRightsChangesNothing) {
  registry.machine_writable = false;
  const auto keys = registry.dump();
  for (const Options& options :
       {install_options({CHROME_ID}, {ADDON_ID}, true), uninstall_options(true, true, true)}) {
    const Outcome outcome =
        options.command == Command::install ? run_install(options) : run_uninstall(options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("administrator command prompt (nothing was changed)"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(registry.dump(), keys);
    EXPECT_EQ(files.entries().size(), 1u);
  }
}

TEST_F(Registration, MachineWithRightsWritesHklmOnly) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID}, true)).status, 0);
  for (const char* key : HOST_KEYS) {
    EXPECT_TRUE(host_value(RegRoot::local_machine, key)) << key;
    EXPECT_FALSE(host_value(RegRoot::current_user, key)) << key;
  }
  // Per user as well, from the same folder: uninstalling one keeps the manifests the other uses.
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  const Outcome removed = run_uninstall(uninstall_options(true, true, true));
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find("Kept"), std::string::npos) << removed.out;
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_FALSE(host_value(RegRoot::local_machine, HOST_KEYS[0]));
  EXPECT_FALSE(*registry.key_exists({RegRoot::local_machine, RegView::bits64, "SOFTWARE\\Google"}));
  EXPECT_TRUE(host_value(RegRoot::current_user, HOST_KEYS[0]));
}

TEST_F(Registration, MachineRefusesAFolderOthersMayChangeBeforeWritingAnything) {
  const ObjectSecurity users_modify{
      "S-1-5-32-544",
      std::vector<AccessEntry>{{AccessEntry::Kind::allow, false, true, 0x1301bf, "S-1-5-32-545"}}};
  const std::string profile = "C:\\Users\\Zoë";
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
         s.set(profile, {"S-1-5-21-7-7-7-1001", FakeSecurity::safe().dacl});
       },
       {"\"" + profile + "\": S-1-5-21-7-7-7-1001 owns it, and so may change its permissions\n"}},
      {"an access list that cannot be read",
       [&](FakeSecurity& s) { s.fail(HOST, IoError::from_os(5)); },
       {"who may change what it would register cannot be read",
        "\"" + HOST + "\": Os { code: 5, kind: PermissionDenied, message: \"system text 5\" }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    machine.files.put(HOST, "MZ");
    c.setup(machine.security);
    const auto keys = machine.registry.dump();
    const Outcome outcome =
        install(install_options({CHROME_ID}, {ADDON_ID}, true), FOLDER, machine.system);
    EXPECT_EQ(outcome.status, 1);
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
    EXPECT_EQ(machine.registry.dump(), keys);
    EXPECT_EQ(machine.files.entries().size(), 1u);
    // Per user, the same folder is the user's to change.
    EXPECT_EQ(install(install_options({CHROME_ID}, {ADDON_ID}), FOLDER, machine.system).status, 0);
  }
}

TEST_F(Registration, AManifestStaysWhenTheOtherScopesUseOfItCannotBeRead) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {ADDON_ID})).status, 0);
  // The machine's Edge key, which might point at the same manifest, cannot be read.
  registry.make_unreadable({RegRoot::local_machine, RegView::bits64, HOST_KEYS[1]});
  const Outcome removed = run_uninstall(uninstall_options(true, false));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Kept \"" + CHROMIUM_MANIFEST +
                             "\": whether the registration for "
                             "every user uses it is not known, since HKLM\\" +
                             std::string(HOST_KEYS[1]) + " (Os { code: 5"),
            std::string::npos)
      << removed.out;
  EXPECT_TRUE(files.bytes(CHROMIUM_MANIFEST));
  EXPECT_FALSE(host_value(RegRoot::current_user, HOST_KEYS[0]));
}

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

TEST_F(Registration, RefusedWithoutTheHostBesideIt) {
  files.erase(HOST);
  const auto keys = registry.dump();
  const Outcome outcome = run_install(install_options({CHROME_ID}, {}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("tarnwick_nmh.exe\" not found"), std::string::npos) << outcome.err;
  EXPECT_EQ(registry.dump(), keys);
  EXPECT_TRUE(files.entries().empty());
}

TEST_F(Registration, AFailedWriteIsReportedWithStatus1) {
  registry.fail_writes = true;
  const Outcome outcome = run_install(install_options({CHROME_ID}, {}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("cannot write HKCU\\SOFTWARE\\Google\\Chrome"), std::string::npos)
      << outcome.err;
}

TEST_F(Registration, UninstallRemovesOnlyKeysOfItsOwnChainWhateverTheRecordSays) {
  ASSERT_EQ(run_install(install_options({CHROME_ID}, {})).status, 0);
  registry.set({RegRoot::current_user, RegView::bits64, HOST_KEYS[1]}, CREATED_KEY_VALUE,
               sz("HKCU\\SOFTWARE"));
  ASSERT_EQ(run_uninstall(uninstall_options(true, false)).status, 0);
  EXPECT_TRUE(*registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE"}));
  EXPECT_TRUE(
      *registry.key_exists({RegRoot::current_user, RegView::bits64, "SOFTWARE\\Microsoft\\Edge"}));
}

}  // namespace
}  // namespace tarnwick::registration_test
