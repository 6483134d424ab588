#pragma once

// The host's memory, measured from outside it: after one empty frame, and along a stream of
// the largest frames.

#include "base/io_error.h"
#include "bench/plan.h"
#include "bench/results.h"

namespace tarnwick::bench {

[[nodiscard]] IoResult<MemoryResults> measure_memory(const Plan& plan);

}  // namespace tarnwick::bench
