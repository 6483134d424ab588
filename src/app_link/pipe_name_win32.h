#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The pipe path from the process environment as it is now; c_str() is the NUL-terminated
// form that CreateFileW takes. Nothing is cached, so each call sees the current values.
[[nodiscard]] std::wstring pipe_name();

// A variable of the process environment; "" when it is set to an empty value, nullopt when
// it is unset.
[[nodiscard]] std::optional<std::u16string> read_variable(std::u16string_view name);

}  // namespace tarnwick
