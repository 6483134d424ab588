/*
 * Holds the two sets of counts that a run can use, a full one and a tiny one.
 */
#include "bench/plan.h"

#include "wire/frame_length.h"

namespace tarnwick::bench {

using namespace std::chrono_literals;

Plan plan_for(bool quick) {
  if (quick) {
    return {.trials = 2,
            .warm_up_frames = 1,
            .sizes = {{0, 5}, {1024, 5}, {64 * 1024, 3}, {MAX_FRAME_LEN, 2}},
            .stream_bursts = 1,
            .stream_frames = 4,
            .start_up_trials = 2,
            .starts_per_trial = 1,
            .start_up_settle = 20ms,
            .memory_frames = 10,
            .memory_checkpoints = {1, 2, 5, 10},
            .flat_from_frame = 2};
  }
  // The frame counts fall as bodies grow: over 10 trials each path gets 1200 timed empty frames
  // but only 80 of the largest. flat_from_frame is itself a checkpoint, so the flatness row starts
  // from a sample taken at exactly that frame.
  return {.trials = 10,
          .warm_up_frames = 3,
          .sizes = {{0, 120}, {1024, 120}, {64 * 1024, 80}, {MAX_FRAME_LEN, 8}},
          .stream_bursts = 3,
          .stream_frames = 8,
          .start_up_trials = 10,
          .starts_per_trial = 3,
          .start_up_settle = 150ms,
          .memory_frames = 1000,
          .memory_checkpoints = {1, 10, 100, 250, 500, 750, 1000},
          .flat_from_frame = 10};
}

}  // namespace tarnwick::bench
