#pragma once

#include <cstdint>
#include <string>

#include "base/io_error.h"

namespace tarnwick {

// The system's text for a Win32 error code, as UTF-8 without trailing white space. A code
// with bit 0x10000000 set is an NTSTATUS value and is looked up in NTDLL's table. When there
// is no usable text, a fallback names the code and why.
[[nodiscard]] std::string system_message(std::uint32_t code);

// The error as one line (base/error_text.h), with the system's text for an OS code.
[[nodiscard]] std::string describe_error(const IoError& error);

}  // namespace tarnwick
