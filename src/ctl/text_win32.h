#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "wire/io_error.h"

namespace tarnwick {

// UTF-8 inside, UTF-16 at the Win32 boundary.
[[nodiscard]] std::wstring to_wide(std::string_view utf8);
[[nodiscard]] std::string to_utf8(std::wstring_view wide);

// The code as an error whose message is the system's text and the code.
[[nodiscard]] IoError system_error(DWORD code);

}  // namespace tarnwick
