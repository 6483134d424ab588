#pragma once

// Round trips and throughput: frames through the host, through the bare relay and straight to
// the application's pipe, side by side.

#include "base/io_error.h"
#include "bench/plan.h"
#include "bench/results.h"

namespace tarnwick::bench {

// One trial: a fresh stand-in application for each path, a fresh host and bare relay, and each
// size timed on every path; the figures are added to `results`.
[[nodiscard]] IoResult<void> relay_trial(const Plan& plan, int trial, RelayResults& results);

}  // namespace tarnwick::bench
