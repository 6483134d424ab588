#pragma once

// Start-up: the time from process creation to the whole reply to one frame, the path of a
// one-off message, for the host and the programs it is compared with.

#include "base/io_error.h"
#include "bench/plan.h"
#include "bench/results.h"

namespace tarnwick::bench {

[[nodiscard]] IoResult<StartUpSamples> measure_start_up(const Plan& plan);

}  // namespace tarnwick::bench
