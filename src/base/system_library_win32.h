#pragma once

#include <string_view>

#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick {

// Loads a DLL from the system folder only: never from the program's own folder, the current
// folder or PATH, where whoever may write there could put a DLL of that name, which would then
// run with the rights of whoever runs the program (an administrator running install --machine
// from Downloads). It first narrows the process's default search to the system folder, so the
// DLLs that this one loads come from there too. `name` is a file name, "wintrust.dll".
[[nodiscard]] IoResult<UniqueModule> load_system_library(std::wstring_view name);

}  // namespace tarnwick
