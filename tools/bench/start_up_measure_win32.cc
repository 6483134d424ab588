#include "bench/start_up_measure_win32.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>

#include "bench/application_win32.h"
#include "bench/bench_table.h"
#include "bench/compared_program_win32.h"
#include "bench/exchange_win32.h"

namespace tarnwick::bench {

namespace {

using namespace std::chrono_literals;

// How long a start's connection may take to close once the program has ended.
constexpr auto RELEASE_WAIT = 20s;

std::wstring_view program_of(Starter starter) {
  switch (starter) {
    case Starter::host:
      return HOST_PROGRAM;
    case Starter::trivial:
    case Starter::trivial_with_advapi32:
      return TRIVIAL_PROGRAM;
    case Starter::bare_relay:
      return BARE_RELAY_PROGRAM;
  }
  return {};
}

bool connects(Starter starter) {
  return starter == Starter::host || starter == Starter::bare_relay;
}

// Seconds from process creation to the whole reply to one frame.
IoResult<double> time_start_up(Starter starter, const std::wstring& environment,
                               std::span<const char> request, std::span<char> reply) {
  const std::wstring_view extra =
      starter == Starter::trivial_with_advapi32 ? L"--load-advapi32" : L"";
  auto child = ComparedProgram::start(program_of(starter), environment, extra);
  if (!child) return std::unexpected(std::move(child.error()));
  CallCounts counts;
  if (auto done = round_trip(child->ends(), request, reply, counts, false); !done) {
    return std::unexpected(std::move(done.error()));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - child->created_at()).count();
  if (auto finished = child->finish(); !finished) return std::unexpected(finished.error());
  return seconds;
}

}  // namespace

IoResult<StartUpSamples> measure_start_up(const Plan& plan) {
  const std::wstring name = ipc_name("start", 0, "up");
  auto stub = serve(name);
  if (!stub) return std::unexpected(std::move(stub.error()));
  const std::wstring environment = environment_with_ipc_dir(name);
  const RequestFrame request_frame(std::string_view(R"({"t":"ping","n":1})").size());
  const std::span<const char> request = request_frame.bytes();
  FrameBuffer reply_buffer;
  const std::span<char> reply(reply_buffer.frame(), FrameBuffer::capacity());
  StartUpSamples samples;
  std::size_t connections = 0;
  // The first trial only warms the file cache and the loader. A trial's figure for a program
  // is the median of its starts in that trial, so that one start slowed by other work on the
  // machine does not decide a trial.
  for (int trial = -1; trial < plan.start_up_trials; ++trial) {
    StartUpSamples starts;
    for (int round = 0; round < plan.starts_per_trial; ++round) {
      for (std::size_t i = 0; i < STARTERS.size(); ++i) {
        const std::size_t index =
            (i + static_cast<std::size_t>(trial + 1 + round)) % STARTERS.size();
        const Starter starter = STARTERS[index];
        ::Sleep(static_cast<DWORD>(plan.start_up_settle.count()));
        auto seconds = time_start_up(starter, environment, request, reply);
        if (!seconds) return std::unexpected(std::move(seconds.error()));
        starts[index].push_back(*seconds);
        if (!connects(starter)) continue;
        // Each start meets the stand-in with no connection left from the one before.
        ++connections;
        const bool released = (*stub)->wait_until(
            [connections](std::span<const app_stub::Connection> seen) {
              return seen.size() >= connections &&
                     std::ranges::all_of(seen, &app_stub::Connection::closed_by_client);
            },
            RELEASE_WAIT);
        if (!released) {
          return std::unexpected(IoError::custom(
              ErrorKind::TimedOut, "a connection stayed open after its program had ended"));
        }
      }
    }
    if (trial < 0) continue;
    for (std::size_t index = 0; index < STARTERS.size(); ++index) {
      samples[index].push_back(summarize(starts[index]).median);
    }
  }
  return samples;
}

}  // namespace tarnwick::bench
