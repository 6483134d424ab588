#pragma once

// What a run prints after its heading, from what the measures found: the table of ratios, the
// memory samples and the harness's calls per frame. Portable: no system header.

#include <cstddef>
#include <string>

#include "bench/plan.h"
#include "bench/results.h"

namespace tarnwick::bench {

// Such as "0 B", "64 KiB" or "1 MiB".
[[nodiscard]] std::string size_name(std::size_t body);

[[nodiscard]] std::string render_report(const Plan& plan, const RelayResults& relay,
                                        const StartUpSamples& start_up,
                                        const MemoryResults& memory);

}  // namespace tarnwick::bench
