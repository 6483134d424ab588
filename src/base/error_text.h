#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"

namespace tarnwick {

// The text in double quotes. Quotes and backslashes get a backslash; line feed, carriage
// return, tab and NUL become \n \r \t \0; other control characters, combining marks and
// characters that do not print become \u{hex}. Each byte of ill-formed UTF-8 shows as
// \u{fffd}, so a broken text still yields one readable line.
[[nodiscard]] std::string quote_text(std::string_view utf8);

// Drops trailing space, tab, line feed, form feed and carriage return: system texts end in
// CRLF, and the report line must hold a single line feed.
[[nodiscard]] std::string_view trim_trailing_ascii_whitespace(std::string_view text);

// The error as the report shows it, such as `Custom { kind: InvalidData, error: "frame too
// large" }`. `os_message` is the system's text for the code of an os error; other forms
// ignore it.
[[nodiscard]] std::string render_error(const IoError& error, std::string_view os_message);

// "Error: ", the rendering and one line feed.
[[nodiscard]] std::string report_line(const IoError& error, std::string_view os_message);

}  // namespace tarnwick
