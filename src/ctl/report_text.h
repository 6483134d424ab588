#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// In double quotes as written, backslashes and all, as a Windows user reads a path; control
// characters become \xHH, so the text stays on one line.
[[nodiscard]] std::string in_quotes(std::string_view text);

// Lines joined by " | ", carriage returns and trailing line breaks dropped.
[[nodiscard]] std::string one_line(std::string_view text);

}  // namespace tarnwick
