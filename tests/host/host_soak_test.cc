// A soak run: thousands of frames of mixed sizes, up to the largest, through one host process
// while the application restarts every few hundred frames. Every request gets exactly one
// reply, in order; the host's handles and memory, measured from outside it, stay flat.
//
// TARNWICK_SOAK_FRAMES sets the number of frames (default 2000); the full run is 10000.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_stub/app_stub.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "process/piped_child_win32.h"
#include "process/process_win32.h"
#include "support/host_process_win32.h"
#include "support/process_figures_win32.h"
#include "wire/frame.h"

namespace tarnwick::testing {
namespace {

const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";

constexpr std::size_t DEFAULT_FRAMES = 2000;
constexpr std::size_t RESTART_EVERY = 250;
// The host must make progress at least this often, or it is taken for hung and ended.
constexpr auto STALL_LIMIT = 60s;

std::size_t frame_count() {
  char value[32] = {};
  const DWORD length = ::GetEnvironmentVariableA("TARNWICK_SOAK_FRAMES", value, sizeof(value));
  std::size_t count = 0;
  if (length == 0 || length >= sizeof(value) ||
      std::from_chars(value, value + length, count).ec != std::errc() || count == 0) {
    return DEFAULT_FRAMES;
  }
  return count;
}

// The host with its standard streams as plain pipes, used one exchange at a time: a request is
// written whole, then its reply is read whole. The host reads a request completely before it
// writes the reply, so one thread does both without a deadlock; unlike HostProcess, nothing
// of standard output is kept once read.
class StreamingHost {
 public:
  explicit StreamingHost(const std::wstring& ipc_dir) {
    auto child =
        start_piped_child({.executable = host_executable(),
                           .command_line = L"tarnwick_nmh.exe chrome-extension://soak/",
                           .environment = environment_block({{L"TARNWICK_IPC_DIR", ipc_dir}}),
                           .pipe_buffer_size = 1 << 16});
    if (!child) return;
    child_ = std::move(*child);
    watchdog_ = std::thread([this] { watch(); });
  }

  ~StreamingHost() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      progress_.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    terminate_if_running(child_.process.get(), 99);
  }

  StreamingHost(const StreamingHost&) = delete;
  StreamingHost& operator=(const StreamingHost&) = delete;

  [[nodiscard]] bool started() const { return child_.process.valid(); }
  [[nodiscard]] HANDLE process() const { return child_.process.get(); }
  [[nodiscard]] DWORD process_id() const { return child_.process_id; }

  // The reply to `request`, or nullopt when the host ended or stalled.
  [[nodiscard]] std::optional<std::string> exchange(std::string_view request) {
    HandleStream input(child_.stdin_end.get());
    if (!write_frame(input, request)) return std::nullopt;
    HandleStream output(child_.stdout_end.get());
    FrameBody reply;
    if (read_frame(output, reply) != FrameRead::body) return std::nullopt;
    std::lock_guard lock(mutex_);
    ++exchanges_;
    progress_.notify_all();
    return std::string(reply.view());
  }

  // Closes standard input and waits for the exit code; nullopt when the host does not end.
  [[nodiscard]] std::optional<DWORD> finish() {
    child_.stdin_end.reset();
    return exit_code_within(child_.process.get(), 20s);
  }

  // Standard error, once the host has ended.
  [[nodiscard]] std::string errors() {
    HandleStream errors(child_.stderr_end.get());
    std::string text;
    (void)read_to_end(errors, text);
    return text;
  }

 private:
  // Ends a host that has stopped answering, so that the blocked read fails instead of hanging.
  void watch() {
    std::unique_lock lock(mutex_);
    std::size_t seen = exchanges_;
    while (!finished_) {
      if (!progress_.wait_for(lock, STALL_LIMIT, [&] { return finished_ || exchanges_ != seen; })) {
        ::TerminateProcess(child_.process.get(), 98);
        return;
      }
      seen = exchanges_;
    }
  }

  PipedChild child_;
  std::mutex mutex_;
  std::condition_variable progress_;
  std::size_t exchanges_ = 0;
  bool finished_ = false;
  std::thread watchdog_;
};

// Mostly small frames, some of tens of kilobytes, a few up to the largest, and now and then
// exactly empty or exactly the largest.
std::size_t next_size(std::mt19937& random) {
  const auto pick = std::uniform_int_distribution<int>(0, 999)(random);
  auto between = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  if (pick < 5) return 0;
  if (pick < 10) return MAX_FRAME_LEN;
  if (pick < 450) return between(1, 64);
  if (pick < 850) return between(65, 4096);
  if (pick < 970) return between(4097, 65536);
  return between(65537, MAX_FRAME_LEN);
}

// "Q", the frame number, then bytes of every value, so that any mix-up of frames shows.
std::string request_body(std::size_t number, std::size_t size, std::string_view filler) {
  char label[16];
  const int label_size = std::snprintf(label, sizeof(label), "Q%08zu", number);
  std::string body(label, std::min<std::size_t>(size, static_cast<std::size_t>(label_size)));
  const std::size_t offset = (number * 7919) % (filler.size() - MAX_FRAME_LEN);
  body.append(filler.substr(offset, size - body.size()));
  return body;
}

// The stand-in's answer keeps the size and marks the first byte.
std::string answer_to(std::string_view request) {
  std::string reply(request);
  if (!reply.empty()) reply[0] = 'R';
  return reply;
}

struct Sample {
  std::size_t after_frames;
  std::optional<long long> handles;
  std::optional<MemoryFigures> memory;
};

// The figures of the host while it waits for the next request. Right after a reply it may not
// wait yet, and the handle that Wine holds for the wait comes and goes: the count is taken once
// two readings a little apart agree.
Sample settled_sample(const StreamingHost& host, std::size_t after_frames) {
  std::this_thread::sleep_for(50ms);
  std::optional<long long> handles = handle_count(host.process_id());
  for (int reading = 0; reading < 50; ++reading) {
    std::this_thread::sleep_for(20ms);
    const std::optional<long long> again = handle_count(host.process_id());
    if (again == handles) break;
    handles = again;
  }
  return {after_frames, handles, memory_figures(host.process())};
}

void print(const Sample& sample) {
  std::printf("after %6zu frames: handles %s, page-file usage %s, working set %s, private %s\n",
              sample.after_frames,
              sample.handles ? std::to_string(*sample.handles).c_str() : "not reported",
              sample.memory
                  ? (std::to_string(sample.memory->pagefile_usage / 1024) + " KiB").c_str()
                  : "not reported",
              sample.memory ? (std::to_string(sample.memory->working_set / 1024) + " KiB").c_str()
                            : "not reported",
              sample.memory && sample.memory->private_usage > 0
                  ? (std::to_string(sample.memory->private_usage / 1024) + " KiB").c_str()
                  : "not reported (0)");
}

TEST(Soak, EveryRequestGetsOneReplyInOrderAndTheHostStaysFlat) {
  const std::size_t frames = frame_count();
  std::printf("soak: %zu frames, the application restarted every %zu\n", frames, RESTART_EVERY);

  const std::wstring component = L"soak_" + std::to_wstring(::GetCurrentProcessId());
  app_stub::Options options;
  options.pipe_path = app_pipe_path(component);
  options.answer = answer_to;
  app_stub::AppStub app(options);
  ASSERT_TRUE(app.start().has_value());
  StreamingHost host(component);
  ASSERT_TRUE(host.started());

  std::mt19937 random(20240607);
  std::string filler(2 * MAX_FRAME_LEN, '\0');
  for (char& byte : filler) byte = static_cast<char>(random());

  // The requests that reached the application, by size and a hash of their bytes, in order;
  // the stand-in keeps every request, so the bodies are not kept twice.
  std::vector<std::pair<std::size_t, std::size_t>> answered;
  std::size_t unavailable = 0;
  std::size_t expected_unavailable = 0;
  std::uint64_t bytes_through = 0;
  std::vector<Sample> samples;       // connected, after a largest frame
  Sample before_largest{};           // connected, before any large frame
  std::vector<Sample> disconnected;  // after the stale connection failed
  bool gone = false;                 // stopped for a frame, then started again
  bool last_answered = false;
  for (std::size_t n = 0; n < frames; ++n) {
    if (n > 0 && n % RESTART_EVERY == 0) {
      // Sampled between frames while connected, the same state each time.
      samples.push_back(settled_sample(host, n));
      if ((n / RESTART_EVERY) % 2 == 0) {
        app.stop();  // the stale connection fails, and the next open finds no pipe
        gone = true;
        expected_unavailable += 2;
      } else {
        ASSERT_TRUE(app.restart().has_value());  // only the stale connection fails
        expected_unavailable += 1;
      }
    }
    if (gone && n % RESTART_EVERY == 2) {
      ASSERT_TRUE(app.start().has_value());
      gone = false;
    }
    const std::size_t size = n == 0 ? 10 : n == 1 ? MAX_FRAME_LEN : next_size(random);
    const std::string request = request_body(n, size, filler);
    const std::optional<std::string> reply = host.exchange(request);
    ASSERT_TRUE(reply.has_value()) << "no reply to frame " << n << " of " << size << " bytes";
    bytes_through += request.size() + reply->size();
    last_answered = *reply != UNAVAILABLE;
    if (!last_answered) {
      ++unavailable;
    } else {
      ASSERT_EQ(reply->size(), request.size()) << "frame " << n;
      ASSERT_TRUE(*reply == answer_to(request)) << "frame " << n << " got another reply";
      answered.emplace_back(request.size(), std::hash<std::string>{}(request));
    }
    if (n == 0) {
      before_largest = settled_sample(host, 1);
    }
    if (gone && n % RESTART_EVERY == 0) {
      disconnected.push_back(settled_sample(host, n + 1));
    }
  }
  if (last_answered) {
    samples.push_back(settled_sample(host, frames));
  }

  const std::optional<DWORD> status = host.finish();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(host.errors(), "");
  EXPECT_EQ(unavailable, expected_unavailable)
      << "each restart costs the frame that meets the stale connection, each stop one more";

  std::vector<std::pair<std::size_t, std::size_t>> arrived;
  for (const auto& connection : app.connections()) {
    for (const auto& request : connection.requests) {
      arrived.emplace_back(request.size(), std::hash<std::string>{}(request));
    }
  }
  EXPECT_TRUE(arrived == answered)
      << "the application saw " << arrived.size() << " requests, " << answered.size()
      << " were answered: a request lost, repeated or out of order";

  std::printf(
      "soak: %zu frames, %zu answered by the application, %zu unavailable, %llu MiB "
      "through the host\n",
      frames, answered.size(), unavailable, static_cast<unsigned long long>(bytes_through >> 20));
  DWORD api_handles = 0;
  const bool api_counted = ::GetProcessHandleCount(host.process(), &api_handles) != 0;
  std::printf(
      "GetProcessHandleCount gives %s for the host%s; the handle figures below come "
      "from the system handle table\n",
      api_counted ? std::to_string(api_handles).c_str() : "nothing",
      api_counted && api_handles == 0 ? " (Wine reports 0 for every process)" : "");
  std::printf("connected, before the first large frame:\n");
  print(before_largest);
  std::printf("connected, at each restart and at the end:\n");
  for (const Sample& sample : samples) print(sample);
  std::printf("disconnected, while the application is stopped:\n");
  for (const Sample& sample : disconnected) print(sample);

  // The first sample comes after a largest frame: the host's buffers have grown to their
  // size, and from then on nothing may grow.
  ASSERT_GE(samples.size(), 2u) << "too few frames to compare figures";
  const Sample& first = samples.front();
  ASSERT_TRUE(first.handles.has_value()) << "the system handle table could not be read";
  ASSERT_TRUE(first.memory.has_value() && before_largest.memory.has_value());
  // The figures follow the host: its body buffers show, and so does its pipe handle.
  EXPECT_GE(first.memory->pagefile_usage, before_largest.memory->pagefile_usage + MAX_FRAME_LEN)
      << "the page-file usage does not show a body buffer of the largest size";
  for (const Sample& sample : disconnected) {
    EXPECT_EQ(sample.handles, *first.handles - 1)
        << "without a connection the host holds one handle fewer, after " << sample.after_frames;
  }
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.handles, first.handles) << "handles after " << sample.after_frames;
    ASSERT_TRUE(sample.memory.has_value());
    // Slack for the heap's own bookkeeping; a leak of one body per frame would exceed it at
    // once.
    EXPECT_LE(sample.memory->pagefile_usage, first.memory->pagefile_usage + 512 * 1024)
        << "page-file usage after " << sample.after_frames;
  }
}

}  // namespace
}  // namespace tarnwick::testing
