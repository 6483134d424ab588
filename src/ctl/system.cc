/*
 * Words an IoError using the message source this System holds.
 */
#include "ctl/system.h"

namespace tarnwick {

std::string System::describe(const IoError& error) const {
  return describe_error(error, messages);
}

}  // namespace tarnwick
