/*
 * Checks that load_system_library takes a DLL from the system folder and ignores one of the right
 * name beside the program. The planted DLL is first loaded on purpose from the program's folder,
 * since the later refusals prove nothing if it is missing.
 */
#include "base/system_library_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

std::wstring folder_of_module(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\'));
}

std::wstring system_folder() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, ::GetSystemDirectoryW(path, MAX_PATH));
}

// tarnwick_planted.dll lies beside this program, where the default search finds it.
constexpr const wchar_t* PLANTED = L"tarnwick_planted.dll";

TEST(SystemLibrary, LoadsFromTheSystemFolderAndNeverFromTheProgramsOwn) {
  {
    // The block releases this module before the later loads. A DLL still in the process would be
    // found by its base name, without a search.
    const UniqueModule beside(
        ::LoadLibraryExW(PLANTED, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
    ASSERT_TRUE(beside) << "the planted DLL is not beside the program: error " << ::GetLastError();
  }

  auto wintrust = load_system_library(L"wintrust.dll");
  ASSERT_TRUE(wintrust) << wintrust.error().os_code().value_or(0);
  // Compared without case, as Windows may spell the same folder differently.
  EXPECT_TRUE(_wcsicmp(folder_of_module(wintrust->get()).c_str(), system_folder().c_str()) == 0);

  const auto planted = load_system_library(PLANTED);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().os_code(), ERROR_MOD_NOT_FOUND);
  // The process's default search no longer looks beside the program either.
  const UniqueModule by_default(::LoadLibraryW(PLANTED));
  EXPECT_FALSE(by_default);
}

}  // namespace
}  // namespace tarnwick
