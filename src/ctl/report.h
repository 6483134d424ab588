#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "ctl/system.h"

#include "wire/messages.h"

namespace tarnwick {

struct CheckReport;

// The report of `check` as text for a person, or as one JSON document with the same content.
[[nodiscard]] std::string render_text(const CheckReport& report);
[[nodiscard]] std::string render_json(const CheckReport& report);

// The pieces of text the steps are written with.

// In double quotes as written, backslashes and all, as a Windows user reads a path; control
// characters become \xHH, so the text stays on one line.
[[nodiscard]] std::string in_quotes(std::string_view text);

// Lines joined by " | ", carriage returns and trailing line breaks dropped.
[[nodiscard]] std::string one_line(std::string_view text);

// "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD" or "type N"
[[nodiscard]] std::string type_name(const RegValue& value);

// "HKLM\KEY (32-bit view)"
[[nodiscard]] std::string where(const RegLocation& location);

// A key, and the value found there, as values for --json.
[[nodiscard]] JsonValue location_details(const RegLocation& location,
                                         const RegValue* value = nullptr);

// How to look again at something this process could not read: as the browser's user, or for
// HKLM from an administrator prompt.
[[nodiscard]] std::string read_again_fix(RegRoot root);

}  // namespace tarnwick
