#pragma once

#include "base/io_error.h"

namespace tarnwick {

// Writes the report line to standard error. A missing standard error drops the line, and a
// failed write is ignored: the exit status is what the caller relies on.
void report_error(const IoError& error);

}  // namespace tarnwick
