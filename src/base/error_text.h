#pragma once

#include <cstdint>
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

// The system's own text for an error code: all that the rendering asks of the system. The
// programs look it up with FormatMessageW (base/system_message_win32.h); tests give texts of
// their own.
class SystemMessages {
 public:
  virtual ~SystemMessages() = default;
  [[nodiscard]] virtual std::string os_message(std::uint32_t code) = 0;
};

// The error as one line: its rendering, with the system's text when it carries an OS code.
// Every program describes its errors by this.
[[nodiscard]] std::string describe_error(const IoError& error, SystemMessages& messages);

// The error for a person to read: the system's text with its code ("Access is denied.
// (Windows error 5)"), or the message it carries; the kind's name only when it has neither.
// The registration program's messages and report say errors so.
[[nodiscard]] std::string describe_in_words(const IoError& error, SystemMessages& messages);

// "Error: ", the description and one line feed: the host's report on standard error.
[[nodiscard]] std::string report_line(const IoError& error, SystemMessages& messages);

}  // namespace tarnwick
