/*
 * Checks that pipe_name follows the process environment as it stands at each call. The fixture
 * saves two variables on construction and puts them back in TearDown. In between, one test sets
 * them case by case within a single process, so a value remembered from an earlier case would show
 * up as a wrong path.
 */
#include "app_link/pipe_name_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

constexpr const wchar_t* IPC_DIR = L"TARNWICK_IPC_DIR";
constexpr const wchar_t* USERNAME = L"USERNAME";
constexpr std::wstring_view PREFIX = LR"(\\.\pipe\tarnwick-nmh-)";

// The first call gives the size with the terminator, the second the length without it, so the
// resize drops the terminator. For "anna" these are 5 and 4. An unset variable gives 0 and so
// nullopt.
std::optional<std::wstring> saved_value(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string narrow(std::wstring_view text) {
  std::string ascii;
  for (wchar_t unit : text) ascii += unit < 0x80 ? static_cast<char>(unit) : '?';
  return ascii;
}

// The cases change the process environment; the test's own values come back afterwards.
class PipeNameFromTheEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    ::SetEnvironmentVariableW(IPC_DIR, ipc_dir_ ? ipc_dir_->c_str() : nullptr);
    ::SetEnvironmentVariableW(USERNAME, username_ ? username_->c_str() : nullptr);
  }

 private:
  // Member initialisers run before the test body, so these hold the values from before the first
  // change.
  std::optional<std::wstring> ipc_dir_ = saved_value(IPC_DIR);
  std::optional<std::wstring> username_ = saved_value(USERNAME);
};

TEST_F(PipeNameFromTheEnvironment, ReadsTheVariablesAfreshAtEachCall) {
  struct Case {
    const char* what;
    std::optional<std::wstring> ipc_dir;  // nullopt: unset
    std::optional<std::wstring> username;
    std::wstring component;
  };
  std::wstring long_value;
  std::wstring long_component;
  for (int i = 0; i < 2000; ++i) {
    long_value += L"ab-";
    long_component += L"ab_";
  }
  // Lengths around the size of the first read buffer.
  const std::wstring fits(255, L'x');
  const std::wstring fills(256, L'y');
  const std::wstring overflows(257, L'z');
  const Case cases[] = {
      {"ipc dir decides", L"D:\\ipc\\run", L"anna", L"D__ipc_run"},
      {"empty ipc dir hands over", L"", L"anna-maria", L"anna_maria"},
      {"empty user name is kept", std::nullopt, L"", L""},
      {"neither set", std::nullopt, std::nullopt, L"user"},
      {"unpaired surrogate in the ipc dir", L"run\xD800", L"anna", L"anna"},
      {"6000 characters are read whole", long_value, L"anna", long_component},
      {"255 characters", fits, std::nullopt, fits},
      {"256 characters", fills, std::nullopt, fills},
      {"257 characters", overflows, std::nullopt, overflows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a variable that is not set may report failure, so a failed call counts only when
    // there was a value to set.
    ASSERT_TRUE(::SetEnvironmentVariableW(IPC_DIR, c.ipc_dir ? c.ipc_dir->c_str() : nullptr) ||
                !c.ipc_dir);
    ASSERT_TRUE(::SetEnvironmentVariableW(USERNAME, c.username ? c.username->c_str() : nullptr) ||
                !c.username);

    const std::wstring path = pipe_name();

    const std::wstring expected = std::wstring(PREFIX) + c.component;
    // The lengths are compared separately, so a value that was cut short shows as two numbers and
    // not just as two very long texts.
    EXPECT_EQ(path.size(), expected.size());
    EXPECT_TRUE(path == expected) << "got " << narrow(path) << "\nnot " << narrow(expected);
  }
}

}  // namespace
}  // namespace tarnwick
