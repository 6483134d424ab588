#include "host/error_report_win32.h"

#include <windows.h>

#include "base/error_text.h"
#include "base/std_text_win32.h"
#include "base/system_message_win32.h"

namespace tarnwick {

void report_error(const IoError& error) {
  const auto code = error.os_code();
  const std::string line = report_line(error, code ? system_message(*code) : std::string());
  // A handle that is not really open fails with ERROR_INVALID_HANDLE, which drops the line
  // like any other failure.
  (void)write_std_text(::GetStdHandle(STD_ERROR_HANDLE), line);
}

}  // namespace tarnwick
