#pragma once

#include <cstdint>
#include <string>

#include "base/error_text.h"
#include "base/io_error.h"

namespace tarnwick {

// The system's text for a Win32 error code, as UTF-8 without trailing white space. A code
// with bit 0x10000000 set is an NTSTATUS value and is looked up in NTDLL's table. When there
// is no usable text, a fallback names the code and why.
[[nodiscard]] std::string system_message(std::uint32_t code);

// The system's texts through FormatMessageW, for describe_error and the seams that take one.
class Win32SystemMessages final : public SystemMessages {
 public:
  [[nodiscard]] std::string os_message(std::uint32_t code) override;
};

// The error as one line (base/error_text.h), with the system's text for an OS code.
[[nodiscard]] std::string describe_error(const IoError& error);

// The error in words for a person (base/error_text.h), with the system's text for an OS code:
// how the stand-in application and the benchmark say their errors.
[[nodiscard]] std::string describe_in_words(const IoError& error);

// Writes the report line to standard error. A missing standard error drops the line, and a
// failed write is ignored: the exit status is what the caller relies on.
void report_error(const IoError& error);

}  // namespace tarnwick
