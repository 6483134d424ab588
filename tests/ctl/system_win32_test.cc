// The seam calls that check's reads of what decides a start make, through the real system:
// the subkeys of a key, this process's environment, and a program's signature.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/wide_text_win32.h"
#include "ctl/file_system_win32.h"
#include "ctl/probes_win32.h"
#include "ctl/registry_win32.h"

namespace tarnwick {
namespace {

constexpr std::wstring_view TEST_KEY = L"Software\\TarnwickSeamTest";

TEST(Win32Registry, SubkeyNamesKeepTheirCaseAndAMissingKeyHasNone) {
  for (const wchar_t* subkey : {L"Exe", L"Script", L"Exe\\{rule}"}) {
    HKEY made = nullptr;
    ASSERT_EQ(
        ::RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(TEST_KEY) + L"\\" + subkey).c_str(), 0,
                          nullptr, 0, KEY_WRITE, nullptr, &made, nullptr),
        ERROR_SUCCESS);
    ::RegCloseKey(made);
  }
  Win32Registry registry;
  auto names =
      registry.subkey_names({RegRoot::current_user, RegView::bits64, "Software\\TarnwickSeamTest"});
  ::RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(TEST_KEY).c_str());
  ASSERT_TRUE(names) << names.error().os_code().value_or(0);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Exe", "Script"}));
  auto missing =
      registry.subkey_names({RegRoot::current_user, RegView::bits64, "Software\\TarnwickSeamTest"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(Win32Probes, EnvironmentVariablesSetEmptyLongAndUnset) {
  Win32Probes probes;
  const std::wstring name = L"TARNWICK_SEAM_TEST";
  const std::wstring long_value(1000, L'x');
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {L"C:\\Zo\u00eb\\cmd.exe", "C:\\Zo\xc3\xab\\cmd.exe"},
      {long_value.c_str(), std::string(1000, 'x')},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), c.value));
    auto read = probes.environment_variable("tarnwick_seam_test");
    ASSERT_TRUE(read) << read.error().os_code().value_or(0);
    EXPECT_EQ(*read, c.read);
  }
}

std::string this_program() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return to_utf8(path);
}

TEST(Win32FileSystem, TheSignatureOfAnUnsignedProgramAndOfAFileThatIsNotThere) {
  Win32FileSystem files;
  // The test programs are never signed.
  auto unsigned_program = files.signature(this_program());
  ASSERT_TRUE(unsigned_program) << unsigned_program.error().os_code().value_or(0);
  EXPECT_EQ(unsigned_program->state, SignatureState::none);
  EXPECT_NE(unsigned_program->code, 0u);
  // A file that is not there is a read that failed, not an unsigned file.
  EXPECT_FALSE(files.signature(this_program() + ".missing.exe"));
}

}  // namespace
}  // namespace tarnwick
