#pragma once

#include <windows.h>

#include <string_view>

#include "base/io_error.h"

namespace tarnwick {

// Writes UTF-8 text to a standard stream: a console gets it as UTF-16, which shows every
// letter whatever its code page; a pipe or file gets the bytes unchanged. A missing handle
// takes nothing and is no error.
[[nodiscard]] IoResult<void> write_std_text(HANDLE handle, std::string_view utf8);

}  // namespace tarnwick
