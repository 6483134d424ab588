#include "bench/memory_measure_win32.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <span>

#include "base/handle_io_win32.h"
#include "bench/application_win32.h"
#include "bench/compared_program_win32.h"
#include "bench/exchange_win32.h"

namespace tarnwick::bench {

namespace {

// PrivateUsage is 0 under Wine; PagefileUsage, the commit charge, stands in for it there. The
// peak of private bytes is PeakPagefileUsage on both.
IoResult<MemoryFigures> memory_of(HANDLE process, bool& private_usage_is_zero) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return std::unexpected(last_os_error());
  }
  // Written anew on each call, so the caller ends up with what the last sample showed.
  private_usage_is_zero = counters.PrivateUsage == 0;
  const double private_bytes = static_cast<double>(
      counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage);
  return MemoryFigures{static_cast<double>(counters.PeakWorkingSetSize), private_bytes,
                       static_cast<double>(counters.PeakPagefileUsage)};
}

}  // namespace

IoResult<MemoryResults> measure_memory(const Plan& plan) {
  MemoryResults results;
  FrameBuffer reply_buffer;
  const std::span<char> reply(reply_buffer.frame(), FrameBuffer::capacity());
  // Needed by round_trip only; these counts are not part of the results.
  CallCounts counts;
  {
    // The block ends the first host and its application before the second pair starts. In both
    // pairs the application is declared before the host, so on an early return the host is
    // terminated first.
    const std::wstring name = ipc_name("memory", 0, "empty");
    auto stub = serve(name);
    if (!stub) return std::unexpected(std::move(stub.error()));
    auto host = ComparedProgram::start(HOST_PROGRAM, environment_with_ipc_dir(name));
    if (!host) return std::unexpected(std::move(host.error()));
    if (auto done = round_trip(host->ends(), RequestFrame(0).bytes(), reply, counts, true); !done) {
      return std::unexpected(std::move(done.error()));
    }
    auto figures = memory_of(host->process(), results.private_usage_is_zero);
    if (!figures) return std::unexpected(std::move(figures.error()));
    results.after_one_empty_frame = *figures;
    if (auto finished = host->finish(); !finished) return std::unexpected(finished.error());
  }
  const std::wstring name = ipc_name("memory", 1, "large");
  auto stub = serve(name);
  if (!stub) return std::unexpected(std::move(stub.error()));
  auto host = ComparedProgram::start(HOST_PROGRAM, environment_with_ipc_dir(name));
  if (!host) return std::unexpected(std::move(host.error()));
  const RequestFrame request_frame(MAX_FRAME_LEN);
  const std::span<const char> request = request_frame.bytes();
  auto checkpoint = plan.memory_checkpoints.begin();
  for (int frame = 1; frame <= plan.memory_frames; ++frame) {
    // Only the first large reply is compared byte by byte; the later ones are checked by size
    // alone, which spares a 1 MiB comparison per frame.
    if (auto done = round_trip(host->ends(), request, reply, counts, frame == 1); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // One iterator walks the list beside the frame count, so the checkpoints must ascend without
    // repeats. One that is out of order would never match and would hold back all behind it.
    if (checkpoint != plan.memory_checkpoints.end() && *checkpoint == frame) {
      auto figures = memory_of(host->process(), results.private_usage_is_zero);
      if (!figures) return std::unexpected(std::move(figures.error()));
      results.private_bytes_at.emplace_back(frame, figures->private_bytes);
      // Overwritten at each checkpoint. It describes the end of the run only because the last
      // checkpoint equals memory_frames.
      results.after_all_frames = *figures;
      ++checkpoint;
    }
  }
  if (auto finished = host->finish(); !finished) return std::unexpected(finished.error());
  return results;
}

}  // namespace tarnwick::bench
