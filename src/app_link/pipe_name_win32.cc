#include "app_link/pipe_name_win32.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "app_link/pipe_name.h"
#include "base/wide_text_win32.h"

namespace tarnwick {

namespace {

std::optional<std::u16string> read_variable(std::u16string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // Only a cleared last error tells a variable set to "" from an unset one.
    ::SetLastError(0);
    const DWORD result = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (result == 0) {
      if (::GetLastError() != 0) return std::nullopt;
      return std::u16string();
    }
    if (result < value.size()) {
      value.resize(result);
      return to_utf16(value);
    }
    // Too small: the result is the size needed, its NUL included. The value may have grown
    // again before the next call, hence the loop.
    value.resize(result);
  }
}

}  // namespace

std::wstring pipe_name() {
  return to_wide(pipe_path(read_variable));
}

}  // namespace tarnwick
