#pragma once

// How much of everything one run of the benchmark does. Portable: no system header.

#include <chrono>
#include <cstddef>
#include <vector>

namespace tarnwick::bench {

struct Plan {
  struct Size {
    std::size_t body;
    int frames;  // per path and trial
  };
  int trials;
  int warm_up_frames;
  std::vector<Size> sizes;
  int stream_bursts;  // per path and trial
  int stream_frames;  // per burst
  int start_up_trials;
  int starts_per_trial;  // of each program
  // Before each start. A console program started without a console, as a browser starts a
  // host, gets a console host process of its own (conhost.exe); the last start's must have
  // gone, or it takes CPU from the next.
  std::chrono::milliseconds start_up_settle;
  int memory_frames;
  std::vector<int> memory_checkpoints;  // ascending, the last is memory_frames
  int flat_from_frame;
};

// The whole run, or with `quick` a tiny count that only shows that everything runs.
[[nodiscard]] Plan plan_for(bool quick);

}  // namespace tarnwick::bench
