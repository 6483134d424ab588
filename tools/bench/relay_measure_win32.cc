#include "bench/relay_measure_win32.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/handle_io_win32.h"
#include "bench/application_win32.h"
#include "bench/bench_table.h"
#include "bench/compared_program_win32.h"
#include "bench/exchange_win32.h"

namespace tarnwick::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Not for Path::direct, which has no program: anything but the host gives the bare relay.
std::wstring_view program_of(Path path) {
  return path == Path::host ? HOST_PROGRAM : BARE_RELAY_PROGRAM;
}

std::string_view path_name(Path path) {
  return path == Path::host ? "host" : path == Path::bare_relay ? "bare" : "direct";
}

// MiB/s of request bodies for a stream of frames: the next request is already written while
// the reply to the last one is read, as a browser that queues messages does. On a failure the
// relay is ended, so that the writer cannot wait for it forever.
IoResult<double> stream_throughput(Ends ends, HANDLE relay, const RequestFrame& request,
                                   std::span<char> reply, int frames) {
  const std::span<const char> bytes = request.bytes();
  CallCounts writer_counts;
  CallCounts reader_counts;
  // Shared without a lock: only the writer thread touches it until the join at the end of the
  // block, and the reader looks at it after that.
  std::optional<IoError> write_error;
  const auto start = Clock::now();
  IoResult<void> replies;
  {
    // Requests need a thread of their own. If one thread wrote them all before reading, the
    // replies could fill their pipe, the relay would stop taking input, and both sides would wait.
    std::jthread writer([&] {
      for (int i = 0; i < frames && !write_error; ++i) {
        if (!write_all(ends.requests, bytes.data(), bytes.size(), &writer_counts.writes)) {
          write_error = last_os_error();
        }
      }
    });
    for (int i = 0; i < frames && replies; ++i) {
      // Exact, since the next reply may already lie behind this one and a greedy read would take
      // part of it.
      auto size = read_reply(ends.replies, reply, reader_counts, Reads::exact);
      if (!size) {
        replies = std::unexpected(std::move(size.error()));
      } else if (*size != bytes.size()) {
        replies = std::unexpected(IoError::custom(
            ErrorKind::InvalidData, "a streamed reply is not the echo of its request"));
      }
    }
    // Must happen inside the block: the jthread joins at its end, and the writer may be stuck in
    // WriteFile until the relay's end of the pipe is gone.
    if (!replies) ::TerminateProcess(relay, 98);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The reply error goes first, because ending the relay can itself make the writer fail.
  if (!replies) return std::unexpected(std::move(replies.error()));
  if (write_error) return std::unexpected(std::move(*write_error));
  // Counts the bodies in one direction, without length fields: 8 frames of 1 MiB in 0.02 s give
  // 400 MiB/s.
  return static_cast<double>(frames) * static_cast<double>(request.body_size()) / MIB / seconds;
}

}  // namespace

IoResult<void> relay_trial(const Plan& plan, int trial, RelayResults& results) {
  // The applications are declared before the children and the direct pipe, so they are destroyed
  // last and outlive their clients on every return.
  std::map<Path, std::unique_ptr<app_stub::AppStub>> stubs;
  std::map<Path, ComparedProgram> children;
  UniqueFileHandle direct;
  std::map<Path, Ends> ends;
  for (Path path : PATHS) {
    const std::wstring name = ipc_name("relay", trial, path_name(path));
    auto stub = serve(name);
    if (!stub) return std::unexpected(std::move(stub.error()));
    if (path == Path::direct) {
      auto pipe = open_directly(**stub);
      if (!pipe) return std::unexpected(std::move(pipe.error()));
      direct = std::move(*pipe);
      // One pipe handle serves both directions, and `direct` keeps it open for the whole trial.
      ends[path] = {direct.get(), direct.get()};
    } else {
      auto child = ComparedProgram::start(program_of(path), environment_with_ipc_dir(name));
      if (!child) return std::unexpected(std::move(child.error()));
      // Read before the child is moved into the map. These are borrowed handles, valid while
      // `children` holds their owner.
      ends[path] = child->ends();
      children.emplace(path, std::move(*child));
    }
    stubs.emplace(path, std::move(*stub));
  }

  FrameBuffer reply_buffer;
  const std::span<char> reply(reply_buffer.frame(), FrameBuffer::capacity());
  for (const Plan::Size& size : plan.sizes) {
    const RequestFrame request_frame(size.body);
    const std::span<const char> request = request_frame.bytes();
    // A separate set, so that warm-up calls stay out of the reported calls per frame. Warm-up
    // replies are compared byte by byte, while the timed ones below skip that cost.
    CallCounts warm_up;
    for (Path path : PATHS) {
      for (int i = 0; i < plan.warm_up_frames; ++i) {
        if (auto done = round_trip(ends[path], request, reply, warm_up, true); !done) return done;
      }
    }
    // Frame by frame in turn, the order rotating, so that every path meets the same machine.
    std::map<Path, double> seconds;
    for (int frame = 0; frame < size.frames; ++frame) {
      for (std::size_t i = 0; i < PATHS.size(); ++i) {
        // With three paths, frame 0 runs them in the order 0, 1, 2 and frame 1 in the order 1, 2,
        // 0, so no path is always first.
        const Path path = PATHS[(i + static_cast<std::size_t>(frame)) % PATHS.size()];
        const auto start = Clock::now();
        if (auto done =
                round_trip(ends[path], request, reply, results.calls[{path, size.body}], false);
            !done) {
          return done;
        }
        seconds[path] += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    for (Path path : PATHS) {
      // One mean per trial: 120 frames that took 0.012 s together add a sample of 0.0001 s.
      results.round_trip[size.body].of(path).push_back(seconds[path] / size.frames);
    }
  }

  // Short streams in turn, for the same reason.
  const RequestFrame large(MAX_FRAME_LEN);
  std::map<Path, double> rates;
  // Two bursts per step of stream_bursts, alternating by parity. With 3, each relay gets three of
  // the six; an even trial begins with the host and an odd one with the bare relay.
  for (int burst = 0; burst < 2 * plan.stream_bursts; ++burst) {
    const Path path = (burst + trial) % 2 == 0 ? Path::host : Path::bare_relay;
    auto rate = stream_throughput(ends[path], children.at(path).process(), large, reply,
                                  plan.stream_frames);
    if (!rate) return std::unexpected(std::move(rate.error()));
    // Adding each rate already divided makes the sum the mean of the bursts.
    rates[path] += *rate / plan.stream_bursts;
  }
  // The direct path is never streamed, so its throughput samples stay empty.
  for (const auto& [path, rate] : rates) results.throughput.of(path).push_back(rate);

  // A child that does not exit cleanly fails the trial, though its figures are already in
  // `results`.
  for (auto& [path, child] : children) {
    if (auto finished = child.finish(); !finished) return finished;
  }
  return {};
}

}  // namespace tarnwick::bench
