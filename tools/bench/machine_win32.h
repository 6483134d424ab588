#pragma once

// The machine a run measures: its CPUs pinned, what the heading says about it.

#include <string>

namespace tarnwick::bench {

// Pins this process, and with it every child, to the two highest CPUs that it may use: the
// ratios change with the core count, and CPU 0 takes most interrupts. Says what it did, such as
// "pinned to CPUs 13,14 of 15".
[[nodiscard]] std::string pin_to_two_cpus();

// Wine's version, or empty on Windows.
[[nodiscard]] std::string wine_version();

// Such as "2026-12-20 23:38".
[[nodiscard]] std::string local_time();

}  // namespace tarnwick::bench
