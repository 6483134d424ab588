/*
 * Checks who, apart from trusted accounts, could change registered files or the folders that lead
 * to them. The first test puts single access lists through untrusted_access, the second checks the
 * list of folders from folders_above, and the Judge tests run judge_machine_files over a
 * FakeMachine whose access lists they change first. Findings name accounts that may change
 * something, while unread objects are reported apart from them; either one keeps the result from
 * being trusted.
 */
#include "ctl/machine_files.h"

#include <gtest/gtest.h>

#include "ctl/fake_system.h"

namespace tarnwick::machine_files_test {
namespace {

using namespace access_right;
using testing::FakeMachine;
using testing::FakeSecurity;
using Kind = AccessEntry::Kind;
using Entries = std::vector<AccessEntry>;

const std::string ADMINS(ADMINISTRATORS_SID);
const std::string SYSTEM(SYSTEM_SID);
const std::string INSTALLER(TRUSTED_INSTALLER_SID);
const std::string EVERYONE(EVERYONE_SID);
// The well-known SIDs from here to OWNER RIGHTS are spelled out, while those above come from the
// code under test.
const std::string USERS = "S-1-5-32-545";
const std::string AUTHENTICATED = "S-1-5-11";
const std::string APP_PACKAGES = "S-1-15-2-1";
// A placeholder: in an entry passed on to a new object, Windows puts the SID of whoever creates
// that object in its place.
const std::string CREATOR_OWNER = "S-1-3-0";
const std::string OWNER_RIGHTS = "S-1-3-4";
// The account that FakeSecurity gives as running the command, so the Judge tests treat it as
// trusted.
const std::string RUNNING_ADMIN(FakeSecurity::ADMIN);
// Differs from the administrator's SID in its last number alone, so it is an ordinary account of
// the same machine.
const std::string BOB = "S-1-5-21-7-7-7-1001";

constexpr std::uint32_t FULL = 0x1f01ff;
constexpr std::uint32_t MODIFY = 0x1301bf;  // no delete-child
constexpr std::uint32_t READ_EXECUTE = 0x1200a9;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
// MODIFY plus the delete-child bit: 0x1301bf | 0x40 is 0x1301ff.
constexpr std::uint32_t WINE_OTHERS_WRITE = 0x1301ff;  // what Wine makes of chmod o+w

AccessEntry allow(std::string sid, std::uint32_t mask) {
  return {Kind::allow, false, true, mask, std::move(sid)};
}
AccessEntry deny(std::string sid, std::uint32_t mask) {
  return {Kind::deny, false, true, mask, std::move(sid)};
}
// Takes the entry by value and gives back a changed copy. Such an entry grants nothing on the
// folder that carries it; it takes effect on what is created inside.
AccessEntry inherit_only(AccessEntry entry) {
  entry.inherit_only = true;
  return entry;
}

// An administrator's folder: the administrators, SYSTEM and TrustedInstaller change it, users
// and apps read it.
std::vector<AccessEntry> program_files() {
  // The inherit-only entry at the end matters to the test of a manifest that is not yet written,
  // where the file's creator gets these rights.
  return {allow(INSTALLER, FULL),
          allow(SYSTEM, FULL),
          allow(ADMINS, FULL),
          allow(USERS, READ_EXECUTE),
          allow(APP_PACKAGES, READ_EXECUTE),
          inherit_only(allow(CREATOR_OWNER, GENERIC_ALL))};
}

// Adds at the end, and the order of entries counts: a deny added this way would come after the
// allows. The cases with a deny first spell out their whole list instead.
std::vector<AccessEntry> plus(std::vector<AccessEntry> entries, std::vector<AccessEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

TEST(MachineFiles, WhoMayChangeAnObject) {
  // The placement decides which rights count. Writing and appending matter for the file and its
  // own folder; for a folder further up, what counts is deleting or renaming it, deleting what is
  // in it, and changing its permissions or owner.
  const auto file = Placement::registered_file;
  const auto folder = Placement::file_folder;
  const auto above = Placement::folder_above;
  struct Case {
    const char* what;
    ObjectSecurity security;
    Placement placement;
    // The account, the rights that count and, if given, whether it owns the object. Vectors are
    // compared, so the order of findings is checked too.
    std::vector<UntrustedAccess> expected;
  };
  // The access list is worked through from the top. With a deny of write and append before an
  // allow of MODIFY, which holds write, append and delete, only delete is left; with the deny
  // after the allow, all three stay. The same MODIFY on a folder above also comes down to delete,
  // this time because of the placement.
  const Case cases[] = {
      {"under %ProgramFiles%: only the trusted accounts change it",
       {INSTALLER, program_files()},
       folder,
       {}},
      {"copied there by the administrator running the command, who owns it",
       {RUNNING_ADMIN, plus(program_files(), {allow(RUNNING_ADMIN, FULL)})},
       folder,
       {}},
      {"users may modify the folder",
       {ADMINS, plus(program_files(), {allow(USERS, MODIFY)})},
       folder,
       {{USERS, WRITE_DATA | APPEND_DATA | DELETE}}},
      {"the same rights on a folder above count only as moving it",
       {ADMINS, plus(program_files(), {allow(USERS, MODIFY)})},
       above,
       {{USERS, DELETE}}},
      {"delete-child on a folder above moves what is in it",
       {ADMINS, Entries{allow(AUTHENTICATED, DELETE_CHILD)}},
       above,
       {{AUTHENTICATED, DELETE_CHILD}}},
      {"C:\\ lets every user add folders, which is not a way in from above",
       {SYSTEM, plus(program_files(), {allow(AUTHENTICATED, APPEND_DATA | 0x100000),
                                       inherit_only(allow(AUTHENTICATED, MODIFY))})},
       above,
       {}},
      {"adding folders to the host's own folder counts",
       {SYSTEM, Entries{allow(AUTHENTICATED, APPEND_DATA)}},
       folder,
       {{AUTHENTICATED, APPEND_DATA}}},
      {"one user may write the host",
       {ADMINS, plus(program_files(), {allow(BOB, WRITE_DATA)})},
       file,
       {{BOB, WRITE_DATA}}},
      {"changing permissions or the owner counts everywhere",
       {ADMINS, Entries{allow(USERS, WRITE_DAC), allow(EVERYONE, WRITE_OWNER)}},
       above,
       {{USERS, WRITE_DAC}, {EVERYONE, WRITE_OWNER}}},
      {"an entry that only passes to new files grants nothing here",
       {ADMINS, plus(program_files(), {inherit_only(allow(USERS, MODIFY))})},
       folder,
       {}},
      {"CREATOR OWNER outside an inherit-only entry stands for nobody",
       {ADMINS, Entries{allow(CREATOR_OWNER, FULL)}},
       file,
       {}},
      {"generic rights count as the file rights they stand for",
       {ADMINS, Entries{allow(USERS, GENERIC_WRITE), allow(BOB, GENERIC_ALL)}},
       file,
       {{USERS, WRITE_DATA | APPEND_DATA},
        {BOB, WRITE_DATA | APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER}}},
      {"a deny before the allow takes its rights away",
       {ADMINS, Entries{deny(USERS, WRITE_DATA | APPEND_DATA), allow(USERS, MODIFY)}},
       file,
       {{USERS, DELETE}}},
      {"a deny of Everyone takes them from every group",
       {ADMINS, Entries{deny(EVERYONE, MODIFY), allow(USERS, MODIFY)}},
       file,
       {}},
      {"a deny after the allow comes too late",
       {ADMINS, Entries{allow(USERS, MODIFY), deny(USERS, MODIFY)}},
       file,
       {{USERS, WRITE_DATA | APPEND_DATA | DELETE}}},
      {"a deny of another group takes nothing from this one",
       {ADMINS, Entries{deny(AUTHENTICATED, MODIFY), allow(USERS, MODIFY)}},
       file,
       {{USERS, WRITE_DATA | APPEND_DATA | DELETE}}},
      {"an ordinary user owns it", {BOB, program_files()}, file, {{BOB, 0, true}}},
      {"OWNER RIGHTS are the owner's",
       {BOB, Entries{allow(OWNER_RIGHTS, WRITE_DATA)}},
       file,
       {{BOB, WRITE_DATA, true}}},
      {"no access list lets everyone do everything",
       {ADMINS, std::nullopt},
       above,
       {{EVERYONE, DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER}}},
      {"Wine's mode 755",
       {RUNNING_ADMIN,
        Entries{allow(SYSTEM, FULL), allow(RUNNING_ADMIN, FULL), allow(EVERYONE, READ_EXECUTE)}},
       folder,
       {}},
      {"Wine's chmod o+w",
       {RUNNING_ADMIN, Entries{allow(SYSTEM, FULL), allow(RUNNING_ADMIN, FULL),
                               allow(EVERYONE, WINE_OTHERS_WRITE)}},
       folder,
       {{EVERYONE, WRITE_DATA | APPEND_DATA | DELETE_CHILD | DELETE}}},
  };
  // Holds the running administrator alone: Administrators, SYSTEM and TrustedInstaller are trusted
  // without being passed in, as the first case shows.
  const std::vector<std::string> trusted{RUNNING_ADMIN};
  for (const Case& c : cases) {
    EXPECT_EQ(untrusted_access(c.security, c.placement, trusted), c.expected) << c.what;
  }
  // Without the administrator running the command among the trusted, what it owns is not.
  EXPECT_EQ(untrusted_access({RUNNING_ADMIN, program_files()}, file, {}),
            (std::vector<UntrustedAccess>{{RUNNING_ADMIN, 0, true}}));
}

// The nearest folder comes first and the root last, and the path itself is left out. In the second
// path "." goes and ".." takes "x" with it, leaving C:\a\b\f. A ".." at the root stays there, and
// the root of a network path is the share, not the server.
TEST(MachineFiles, FoldersAboveAPathUpToItsRoot) {
  using Folders = std::vector<std::string>;
  EXPECT_EQ(folders_above("C:\\a\\b\\f"), (Folders{"C:\\a\\b", "C:\\a", "C:\\"}));
  EXPECT_EQ(folders_above("C:/a/./x/../b/f"), (Folders{"C:\\a\\b", "C:\\a", "C:\\"}));
  EXPECT_EQ(folders_above("C:\\..\\..\\f"), (Folders{"C:\\"}));
  EXPECT_EQ(folders_above("\\\\server\\share\\a\\f"),
            (Folders{"\\\\server\\share\\a", "\\\\server\\share\\"}));
}

// Each test gets a fresh machine on which every path has the access list of FakeSecurity::safe(),
// so a test sets just what differs.
struct Judge : ::testing::Test, FakeMachine {
  const std::string folder = "C:\\Tools\\pkg";
  // Hides the `files` of FakeMachine: in these tests the name means this list of paths, not the
  // fake file system.
  const std::vector<std::string> files{folder + "\\tarnwick_nmh.exe",
                                       folder + "\\com.tarnwick.nmh.chromium.json"};

  // Looks at the machine as it stands at the call, so a test can change an access list and judge
  // again.
  MachineFilesTrust judge() { return judge_machine_files(system, files); }
};

TEST_F(Judge, EveryObjectOnTheWayIsReadOnceAndATrustedChainPasses) {
  const MachineFilesTrust trust = judge();
  EXPECT_TRUE(trust.trusted());
  // Files come first, then the folders from the inside out. Both files share three folders, so
  // there are five reads; going up separately for each file would make eight.
  EXPECT_EQ(security.reads,
            (std::vector<std::string>{files[0], files[1], folder, "C:\\Tools", "C:\\"}));
}

TEST_F(Judge, AFolderAboveThatUsersMayMoveRefusesTheSafeFolderBelowIt) {
  // As a folder that a user made under C:\ is: it takes over the root's grant to every user.
  security.set("C:\\Tools", {BOB, plus(program_files(), {allow(AUTHENTICATED, MODIFY)})});
  const MachineFilesTrust trust = judge();
  ASSERT_EQ(trust.findings.size(), 2u);
  EXPECT_TRUE(trust.unread.empty());
  EXPECT_EQ(finding_text(trust.findings[0]),
            "\"C:\\Tools\": S-1-5-21-7-7-7-1001 owns it, and so may change its permissions");
  EXPECT_EQ(finding_text(trust.findings[1]),
            "\"C:\\Tools\": NT AUTHORITY\\Authenticated Users (S-1-5-11) may delete or rename it");
  EXPECT_EQ(trust.findings[1].placement, Placement::folder_above);
}

TEST_F(Judge, AManifestNotYetWrittenIsJudgedByWhatItsFolderPassesToNewFiles) {
  // Code 2 stands for a manifest that does not exist yet, so it is judged by what it would inherit
  // and does not land in `unread`.
  security.fail(files[1], IoError::from_os(2));
  // The added entry is inherit-only: it grants nothing on the folder itself, so the one finding is
  // about the manifest.
  security.set(folder, {ADMINS, plus(program_files(), {inherit_only(allow(USERS, MODIFY))})});
  const MachineFilesTrust trust = judge();
  ASSERT_EQ(trust.findings.size(), 1u);
  EXPECT_EQ(finding_text(trust.findings[0]),
            "\"" + files[1] +
                "\": BUILTIN\\Users (S-1-5-32-545) may write to it, append to it and delete it");
  // The administrator's own copy takes over CREATOR OWNER's rights as its creator's.
  security.set(folder, {ADMINS, program_files()});
  EXPECT_TRUE(judge().trusted());
}

// Without findings the result is still not trusted, because something could not be read. Access
// denied is not taken for a missing object, as code 2 is for the manifest above.
TEST_F(Judge, WhatCannotBeReadLeavesTheAnswerUnknown) {
  security.fail("C:\\", IoError::from_os(5));
  security.user = std::unexpected(IoError::from_os(1312));
  const MachineFilesTrust trust = judge();
  EXPECT_FALSE(trust.trusted());
  EXPECT_TRUE(trust.findings.empty());
  // The account is asked for before the objects, so its error comes first. This check also guards
  // the two indexes below.
  ASSERT_EQ(trust.unread.size(), 2u);
  EXPECT_EQ(trust.unread[0].what, "the account this program runs as");
  EXPECT_EQ(trust.unread[1].what, "\"C:\\\"");
  EXPECT_EQ(trust.unread[1].error.os_code(), 5u);
}

}  // namespace
}  // namespace tarnwick::machine_files_test
