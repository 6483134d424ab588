/*
 * Renders an error as text, asking for the system's message only when the error carries a code.
 */
#include "ctl/system.h"

#include "base/error_text.h"

namespace tarnwick {

std::string System::describe(const IoError& error) const {
  const auto code = error.os_code();
  return render_error(error, code ? messages.os_message(*code) : std::string());
}

}  // namespace tarnwick
