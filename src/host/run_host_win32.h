#pragma once

#include "base/io_error.h"

namespace tarnwick {

// Relays frames between the browser (standard input and output) and the application until
// the browser closes standard input or a standard stream fails.
[[nodiscard]] IoResult<void> run_host();

}  // namespace tarnwick
