#include "ctl/system.h"

#include "base/error_text.h"

namespace tarnwick {

std::string System::describe(const IoError& error) const {
  // A person's words: the system's own text beside its code, or the message the error carries.
  if (const auto code = error.os_code()) {
    const std::string text(trim_trailing_ascii_whitespace(messages.os_message(*code)));
    const std::string number = "Windows error " + std::to_string(*code);
    return text.empty() ? number : text + " (" + number + ")";
  }
  if (!error.message().empty()) return std::string(error.message());
  return std::string(error_kind_name(error.kind()));
}

}  // namespace tarnwick
