#pragma once

#include <string>

namespace tarnwick {

// The pipe path from the process environment as it is now; c_str() is the NUL-terminated
// form that CreateFileW takes. Nothing is cached, so each call sees the current values.
[[nodiscard]] std::wstring pipe_name();

}  // namespace tarnwick
