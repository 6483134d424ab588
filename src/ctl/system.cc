#include "ctl/system.h"

namespace tarnwick {

std::string System::describe(const IoError& error) const {
  return describe_in_words(error, messages);
}

}  // namespace tarnwick
