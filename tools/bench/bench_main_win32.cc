// Drives the real tarnwick_nmh.exe as a browser does, against the stand-in application's serving
// library, side by side with a bare relay, a trivial executable and a client that talks to the
// application's pipe directly, and prints one table of ratios measured in the same run.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_stub/app_stub.h"
#include "base/handles_win32.h"
#include "base/system_message_win32.h"
#include "bench/bench_table.h"
#include "bench/raw_io_win32.h"
#include "process/process_win32.h"

namespace tarnwick::bench {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Outcome = std::expected<T, std::string>;

constexpr std::wstring_view ORIGIN = L"chrome-extension://benchmark/";
constexpr std::wstring_view PIPE_PREFIX = L"\\\\.\\pipe\\tarnwick-nmh-";
constexpr DWORD EXIT_WAIT_MS = 20'000;
constexpr double MIB = 1024.0 * 1024.0;

// How much of everything one run does.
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
  DWORD start_up_settle_ms;
  int memory_frames;
  std::vector<int> memory_checkpoints;  // ascending, the last is memory_frames
  int flat_from_frame;
};

Plan plan_for(bool quick) {
  if (quick) {
    return {.trials = 2,
            .warm_up_frames = 1,
            .sizes = {{0, 5}, {1024, 5}, {64 * 1024, 3}, {MAX_BODY, 2}},
            .stream_bursts = 1,
            .stream_frames = 4,
            .start_up_trials = 2,
            .starts_per_trial = 1,
            .start_up_settle_ms = 20,
            .memory_frames = 10,
            .memory_checkpoints = {1, 2, 5, 10},
            .flat_from_frame = 2};
  }
  return {.trials = 10,
          .warm_up_frames = 3,
          .sizes = {{0, 120}, {1024, 120}, {64 * 1024, 80}, {MAX_BODY, 8}},
          .stream_bursts = 3,
          .stream_frames = 8,
          .start_up_trials = 10,
          .starts_per_trial = 3,
          .start_up_settle_ms = 150,
          .memory_frames = 1000,
          .memory_checkpoints = {1, 10, 100, 250, 500, 750, 1000},
          .flat_from_frame = 10};
}

std::string narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::string last_error(std::string_view what) {
  return std::string(what) + " failed with os error " + std::to_string(::GetLastError());
}

// This process's environment with TARNWICK_IPC_DIR set to `name`, as a block for CreateProcessW.
std::wstring environment_with_ipc_dir(std::wstring_view name) {
  return environment_block({{L"TARNWICK_IPC_DIR", std::wstring(name)}});
}

// Every ReadFile and WriteFile that the harness makes on one exchange path.
struct CallCounts {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t frames = 0;
};

// Where a client sends its requests and reads its replies: a child's standard streams, or the
// application's pipe itself.
struct Ends {
  HANDLE requests;
  HANDLE replies;
};

// One program started as a browser starts a native-messaging host: pipes for its standard
// streams and an exact command line. A child still running when this goes is terminated.
class Child {
 public:
  // `created_at` receives the moment just before the process is created.
  static Outcome<Child> start(std::wstring_view program, const std::wstring& environment,
                              std::wstring_view extra_argument = {},
                              Clock::time_point* created_at = nullptr) {
    Child child;
    child.program_ = narrow(program);
    UniqueFileHandle stdin_read;
    UniqueFileHandle stdout_write;
    UniqueFileHandle stderr_write;
    if (!make_pipe(stdin_read, child.input_, true) ||
        !make_pipe(child.output_, stdout_write, false) ||
        !make_pipe(child.errors_, stderr_write, false)) {
      return std::unexpected(last_error("CreatePipe"));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = stdin_read.get();
    startup.hStdOutput = stdout_write.get();
    startup.hStdError = stderr_write.get();
    const std::wstring executable = program_folder() + std::wstring(program);
    std::wstring command_line = std::wstring(program) + L" " + std::wstring(ORIGIN);
    if (!extra_argument.empty()) command_line += L" " + std::wstring(extra_argument);
    std::wstring block = environment;
    PROCESS_INFORMATION info{};
    if (created_at) *created_at = Clock::now();
    if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                          &startup, &info)) {
      return std::unexpected(last_error("starting " + child.program_));
    }
    const UniqueKernelHandle thread(info.hThread);
    child.process_ = UniqueKernelHandle(info.hProcess);
    return child;
  }

  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  ~Child() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 99);
      ::WaitForSingleObject(process_.get(), EXIT_WAIT_MS);
    }
  }

  [[nodiscard]] Ends ends() const { return {input_.get(), output_.get()}; }
  [[nodiscard]] HANDLE process() const { return process_.get(); }

  // Closes standard input, as a browser does, and expects a clean exit.
  Outcome<void> finish() {
    input_.reset();
    if (::WaitForSingleObject(process_.get(), EXIT_WAIT_MS) != WAIT_OBJECT_0) {
      return std::unexpected(program_ + " did not end after its standard input closed");
    }
    DWORD status = 0;
    ::GetExitCodeProcess(process_.get(), &status);
    if (status != 0) {
      return std::unexpected(program_ + " ended with status " + std::to_string(status) + ": " +
                             error_output());
    }
    return {};
  }

  // Whatever the child wrote to standard error; it is never more than the pipe holds.
  std::string error_output() const {
    DWORD available = 0;
    if (!::PeekNamedPipe(errors_.get(), nullptr, 0, nullptr, &available, nullptr)) return {};
    std::string text(available, '\0');
    DWORD got = 0;
    if (available > 0 && !::ReadFile(errors_.get(), text.data(), available, &got, nullptr)) {
      return {};
    }
    text.resize(got);
    return text;
  }

  const std::string& program() const { return program_; }

 private:
  Child() = default;

  // Only the child's end is inheritable.
  static bool make_pipe(UniqueFileHandle& read_end, UniqueFileHandle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return false;
    read_end = UniqueFileHandle(read_raw);
    write_end = UniqueFileHandle(write_raw);
    return ::SetHandleInformation(child_reads ? write_raw : read_raw, HANDLE_FLAG_INHERIT, 0);
  }

  std::string program_;
  UniqueKernelHandle process_;
  UniqueFileHandle input_;
  UniqueFileHandle output_;
  UniqueFileHandle errors_;
};

// A request frame: the length and a JSON string body of exactly `body` bytes.
class RequestFrame {
 public:
  explicit RequestFrame(std::size_t body) : size_(LENGTH_SIZE + body) {
    char* frame = buffer_.frame();
    encode_length(body, frame);
    for (std::size_t i = 0; i < body; ++i) frame[LENGTH_SIZE + i] = static_cast<char>('a' + i % 26);
    if (body >= 2) {
      frame[LENGTH_SIZE] = '"';
      frame[size_ - 1] = '"';
    }
  }

  [[nodiscard]] std::span<const char> bytes() const { return {buffer_.frame(), size_}; }

 private:
  FrameBuffer buffer_;
  std::size_t size_;
};

// How a reply is read. Greedy reads ask for all that the frame may still hold, so the count of
// reads shows in how many pieces the other side's writes arrived. Only where requests and
// replies strictly alternate is nothing behind the frame that such a read could take.
enum class Reads : std::uint8_t { exact, greedy };

// Reads one reply frame into `reply`, which holds LENGTH_SIZE + MAX_BODY bytes; its size.
Outcome<std::size_t> read_reply(HANDLE from, std::span<char> reply, CallCounts& counts,
                                Reads reads) {
  std::size_t have = 0;
  std::size_t frame_size = LENGTH_SIZE;
  bool length_known = false;
  while (have < frame_size) {
    const std::size_t ask =
        reads == Reads::greedy && !length_known ? reply.size() - have : frame_size - have;
    DWORD delivered = 0;
    const BOOL done =
        ::ReadFile(from, reply.data() + have, static_cast<DWORD>(ask), &delivered, nullptr);
    ++counts.reads;
    if (!done || delivered == 0) {
      return std::unexpected(have == 0 ? last_error("reading a reply")
                                       : std::string("the reply ended inside its frame"));
    }
    have += delivered;
    if (!length_known && have >= LENGTH_SIZE) {
      length_known = true;
      const std::size_t length = decode_length(reply.data());
      if (length > MAX_BODY) return std::unexpected("a reply announced " + std::to_string(length));
      frame_size = LENGTH_SIZE + length;
      if (have > frame_size) return std::unexpected(std::string("a read went past the reply"));
    }
  }
  return frame_size;
}

// The stand-in application echoes, so every reply is the request itself.
Outcome<void> round_trip(Ends ends, std::span<const char> request, std::span<char> reply,
                         CallCounts& counts, bool compare_bytes) {
  if (!write_all(ends.requests, request.data(), request.size(), &counts.writes)) {
    return std::unexpected(last_error("writing a request"));
  }
  auto size = read_reply(ends.replies, reply, counts, Reads::greedy);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size != request.size() ||
      (compare_bytes && std::memcmp(reply.data(), request.data(), request.size()) != 0)) {
    return std::unexpected("a reply of " + std::to_string(*size - LENGTH_SIZE) +
                           " bytes is not the echo of a request of " +
                           std::to_string(request.size() - LENGTH_SIZE));
  }
  ++counts.frames;
  return {};
}

// MiB/s of request bodies for a stream of frames: the next request is already written while
// the reply to the last one is read, as a browser that queues messages does. On a failure the
// relay is ended, so that the writer cannot wait for it forever.
Outcome<double> stream_throughput(Ends ends, HANDLE relay, std::span<const char> request,
                                  std::span<char> reply, int frames) {
  CallCounts writer_counts;
  CallCounts reader_counts;
  bool writes_failed = false;
  const auto start = Clock::now();
  Outcome<void> replies;
  {
    std::jthread writer([&] {
      for (int i = 0; i < frames && !writes_failed; ++i) {
        writes_failed =
            !write_all(ends.requests, request.data(), request.size(), &writer_counts.writes);
      }
    });
    for (int i = 0; i < frames && replies; ++i) {
      auto size = read_reply(ends.replies, reply, reader_counts, Reads::exact);
      if (!size) {
        replies = std::unexpected(std::move(size.error()));
      } else if (*size != request.size()) {
        replies = std::unexpected(std::string("a streamed reply is not the echo of its request"));
      }
    }
    if (!replies) ::TerminateProcess(relay, 98);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!replies) return std::unexpected(std::move(replies.error()));
  if (writes_failed) return std::unexpected(std::string("writing the stream failed"));
  return static_cast<double>(frames) * static_cast<double>(request.size() - LENGTH_SIZE) / MIB /
         seconds;
}

Outcome<std::unique_ptr<app_stub::AppStub>> serve(std::wstring_view ipc_name) {
  app_stub::Options options;
  options.pipe_path = std::wstring(PIPE_PREFIX) + std::wstring(ipc_name);
  options.keep_requests = false;
  auto stub = std::make_unique<app_stub::AppStub>(std::move(options));
  if (auto started = stub->start(); !started) {
    return std::unexpected("the stand-in application cannot serve " + narrow(ipc_name) + ": " +
                           describe_error(started.error()));
  }
  return stub;
}

// The client of the application's pipe itself: opened and greeted as the host does it.
Outcome<UniqueFileHandle> open_directly(const app_stub::AppStub& stub) {
  UniqueFileHandle pipe(::CreateFileW(stub.pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return std::unexpected(last_error("opening the application's pipe"));
  const std::string body = R"({"caller":")" + narrow(ORIGIN) + R"(","t":"nmh_hello"})";
  std::vector<char> greeting(LENGTH_SIZE);
  encode_length(body.size(), greeting.data());
  greeting.insert(greeting.end(), body.begin(), body.end());
  FrameBuffer reply_buffer;
  const std::span<char> reply(reply_buffer.frame(), FrameBuffer::capacity());
  CallCounts ignored;
  if (!write_all(pipe.get(), greeting.data(), greeting.size(), &ignored.writes)) {
    return std::unexpected(last_error("greeting the application"));
  }
  if (auto answer = read_reply(pipe.get(), reply, ignored, Reads::exact); !answer) {
    return std::unexpected("the application did not answer the greeting: " + answer.error());
  }
  return pipe;
}

enum class Path : std::uint8_t { host, bare_relay, direct };
constexpr std::array<Path, 3> PATHS = {Path::host, Path::bare_relay, Path::direct};

std::wstring_view program_of(Path path) {
  return path == Path::host ? L"tarnwick_nmh.exe" : L"tarnwick_bare_relay.exe";
}

std::string_view path_name(Path path) {
  return path == Path::host ? "host" : path == Path::bare_relay ? "bare" : "direct";
}

std::wstring ipc_name(std::string_view phase, int trial, std::string_view what) {
  const std::string name = "bench_" + std::to_string(::GetCurrentProcessId()) + "_" +
                           std::string(phase) + std::to_string(trial) + "_" + std::string(what);
  return {name.begin(), name.end()};
}

struct PathSamples {
  std::vector<double> host;
  std::vector<double> bare_relay;
  std::vector<double> direct;
  std::vector<double>& of(Path path) {
    return path == Path::host ? host : path == Path::bare_relay ? bare_relay : direct;
  }
};

struct RelayResults {
  std::map<std::size_t, PathSamples> round_trip;  // seconds per frame, by body size
  PathSamples throughput;                         // MiB/s; no direct path
  std::map<std::pair<Path, std::size_t>, CallCounts> calls;
};

// One trial: a fresh stand-in application for each path, a fresh host and bare relay, and each
// size timed on every path.
Outcome<void> relay_trial(const Plan& plan, int trial, RelayResults& results) {
  std::map<Path, std::unique_ptr<app_stub::AppStub>> stubs;
  std::map<Path, Child> children;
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
      ends[path] = {direct.get(), direct.get()};
    } else {
      auto child = Child::start(program_of(path), environment_with_ipc_dir(name));
      if (!child) return std::unexpected(std::move(child.error()));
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
    CallCounts warm_up;
    for (Path path : PATHS) {
      for (int i = 0; i < plan.warm_up_frames; ++i) {
        if (auto done = round_trip(ends[path], request, reply, warm_up, true); !done) {
          return std::unexpected("round trip of " + std::to_string(size.body) +
                                 " bytes: " + done.error());
        }
      }
    }
    // Frame by frame in turn, the order rotating, so that every path meets the same machine.
    std::map<Path, double> seconds;
    for (int frame = 0; frame < size.frames; ++frame) {
      for (std::size_t i = 0; i < PATHS.size(); ++i) {
        const Path path = PATHS[(i + static_cast<std::size_t>(frame)) % PATHS.size()];
        const auto start = Clock::now();
        if (auto done =
                round_trip(ends[path], request, reply, results.calls[{path, size.body}], false);
            !done) {
          return std::unexpected("round trip of " + std::to_string(size.body) +
                                 " bytes: " + done.error());
        }
        seconds[path] += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    for (Path path : PATHS) {
      results.round_trip[size.body].of(path).push_back(seconds[path] / size.frames);
    }
  }

  // Short streams in turn, for the same reason.
  const RequestFrame large_frame(MAX_BODY);
  const std::span<const char> large = large_frame.bytes();
  std::map<Path, double> rates;
  for (int burst = 0; burst < 2 * plan.stream_bursts; ++burst) {
    const Path path = (burst + trial) % 2 == 0 ? Path::host : Path::bare_relay;
    auto rate = stream_throughput(ends[path], children.at(path).process(), large, reply,
                                  plan.stream_frames);
    if (!rate) return std::unexpected("stream of 1 MiB frames: " + rate.error());
    rates[path] += *rate / plan.stream_bursts;
  }
  for (const auto& [path, rate] : rates) results.throughput.of(path).push_back(rate);

  for (auto& [path, child] : children) {
    if (auto finished = child.finish(); !finished) return finished;
  }
  return {};
}

// What is started for a one-off message. The trivial executable also runs once more loading
// advapi32, the DLL of the host's peer check, to show what that load alone costs a start.
enum class Starter : std::uint8_t { host, trivial, trivial_with_advapi32, bare_relay };
constexpr std::array<Starter, 4> STARTERS = {Starter::host, Starter::trivial,
                                             Starter::trivial_with_advapi32, Starter::bare_relay};

std::wstring_view program_of(Starter starter) {
  switch (starter) {
    case Starter::host:
      return L"tarnwick_nmh.exe";
    case Starter::trivial:
    case Starter::trivial_with_advapi32:
      return L"tarnwick_trivial_host.exe";
    case Starter::bare_relay:
      return L"tarnwick_bare_relay.exe";
  }
  return {};
}

bool connects(Starter starter) {
  return starter == Starter::host || starter == Starter::bare_relay;
}

// Seconds from process creation to the whole reply to one frame: the path of a one-off message.
Outcome<double> time_start_up(Starter starter, const std::wstring& environment,
                              std::span<const char> request, std::span<char> reply) {
  Clock::time_point created;
  const std::wstring_view extra =
      starter == Starter::trivial_with_advapi32 ? L"--load-advapi32" : L"";
  auto child = Child::start(program_of(starter), environment, extra, &created);
  if (!child) return std::unexpected(std::move(child.error()));
  CallCounts counts;
  if (auto done = round_trip(child->ends(), request, reply, counts, false); !done) {
    return std::unexpected(child->program() + ": " + done.error());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - created).count();
  if (auto finished = child->finish(); !finished) return std::unexpected(finished.error());
  return seconds;
}

// Seconds by starter, in the order of STARTERS.
using StartUpSamples = std::array<std::vector<double>, STARTERS.size()>;

Outcome<StartUpSamples> measure_start_up(const Plan& plan) {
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
        ::Sleep(plan.start_up_settle_ms);
        auto seconds = time_start_up(starter, environment, request, reply);
        if (!seconds) return std::unexpected("start-up: " + seconds.error());
        starts[index].push_back(*seconds);
        if (!connects(starter)) continue;
        // Each start meets the stand-in with no connection left from the one before.
        ++connections;
        const bool released = (*stub)->wait_until(
            [connections](std::span<const app_stub::Connection> seen) {
              return seen.size() >= connections &&
                     std::ranges::all_of(seen, &app_stub::Connection::closed_by_client);
            },
            std::chrono::milliseconds(EXIT_WAIT_MS));
        if (!released) return std::unexpected(std::string("start-up: a connection stayed open"));
      }
    }
    if (trial < 0) continue;
    for (std::size_t index = 0; index < STARTERS.size(); ++index) {
      samples[index].push_back(summarize(starts[index]).median);
    }
  }
  return samples;
}

struct MemoryFigures {
  double peak_working_set = 0;
  double private_bytes = 0;
  double peak_private_bytes = 0;
};

struct MemoryResults {
  MemoryFigures after_one_empty_frame;
  MemoryFigures after_all_frames;
  std::vector<std::pair<int, double>> private_bytes_at;  // after frame n
  bool private_usage_is_zero = false;
};

// PrivateUsage is 0 under Wine; PagefileUsage, the commit charge, stands in for it there. The
// peak of private bytes is PeakPagefileUsage on both.
Outcome<MemoryFigures> memory_of(HANDLE process, bool& private_usage_is_zero) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return std::unexpected(last_error("GetProcessMemoryInfo"));
  }
  private_usage_is_zero = counters.PrivateUsage == 0;
  const double private_bytes = static_cast<double>(
      counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage);
  return MemoryFigures{static_cast<double>(counters.PeakWorkingSetSize), private_bytes,
                       static_cast<double>(counters.PeakPagefileUsage)};
}

Outcome<MemoryResults> measure_memory(const Plan& plan) {
  MemoryResults results;
  FrameBuffer reply_buffer;
  const std::span<char> reply(reply_buffer.frame(), FrameBuffer::capacity());
  CallCounts counts;
  {
    const std::wstring name = ipc_name("memory", 0, "empty");
    auto stub = serve(name);
    if (!stub) return std::unexpected(std::move(stub.error()));
    auto host = Child::start(program_of(Path::host), environment_with_ipc_dir(name));
    if (!host) return std::unexpected(std::move(host.error()));
    if (auto done = round_trip(host->ends(), RequestFrame(0).bytes(), reply, counts, true); !done) {
      return std::unexpected("memory, one empty frame: " + done.error());
    }
    auto figures = memory_of(host->process(), results.private_usage_is_zero);
    if (!figures) return std::unexpected(std::move(figures.error()));
    results.after_one_empty_frame = *figures;
    if (auto finished = host->finish(); !finished) return std::unexpected(finished.error());
  }
  const std::wstring name = ipc_name("memory", 1, "large");
  auto stub = serve(name);
  if (!stub) return std::unexpected(std::move(stub.error()));
  auto host = Child::start(program_of(Path::host), environment_with_ipc_dir(name));
  if (!host) return std::unexpected(std::move(host.error()));
  const RequestFrame request_frame(MAX_BODY);
  const std::span<const char> request = request_frame.bytes();
  auto checkpoint = plan.memory_checkpoints.begin();
  for (int frame = 1; frame <= plan.memory_frames; ++frame) {
    if (auto done = round_trip(host->ends(), request, reply, counts, frame == 1); !done) {
      return std::unexpected("memory, frame " + std::to_string(frame) + ": " + done.error());
    }
    if (checkpoint != plan.memory_checkpoints.end() && *checkpoint == frame) {
      auto figures = memory_of(host->process(), results.private_usage_is_zero);
      if (!figures) return std::unexpected(std::move(figures.error()));
      results.private_bytes_at.emplace_back(frame, figures->private_bytes);
      results.after_all_frames = *figures;
      ++checkpoint;
    }
  }
  if (auto finished = host->finish(); !finished) return std::unexpected(finished.error());
  return results;
}

std::string size_name(std::size_t body) {
  if (body >= 1024 * 1024) return std::to_string(body / (1024 * 1024)) + " MiB";
  if (body >= 1024) return std::to_string(body / 1024) + " KiB";
  return std::to_string(body) + " B";
}

std::string per_frame(const CallCounts& counts) {
  if (counts.frames == 0) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f w + %.2f r",
                static_cast<double>(counts.writes) / static_cast<double>(counts.frames),
                static_cast<double>(counts.reads) / static_cast<double>(counts.frames));
  return text;
}

std::string calls_section(const Plan& plan, const RelayResults& relay) {
  std::string out =
      "Harness calls per frame: WriteFile (w) of each request, ReadFile (r) of each reply. A read\n"
      "asks for all that the frame may still hold, so r is the number of pieces in which the\n"
      "other side's writes arrived.\n";
  char line[256];
  std::snprintf(line, sizeof(line), "  %-8s  %-20s  %-20s  %s\n", "body", "host (std streams)",
                "bare relay (std)", "direct (app pipe)");
  out += line;
  for (const Plan::Size& size : plan.sizes) {
    auto counts_of = [&](Path path) {
      auto found = relay.calls.find({path, size.body});
      return found == relay.calls.end() ? CallCounts{} : found->second;
    };
    std::snprintf(line, sizeof(line), "  %-8s  %-20s  %-20s  %s\n", size_name(size.body).c_str(),
                  per_frame(counts_of(Path::host)).c_str(),
                  per_frame(counts_of(Path::bare_relay)).c_str(),
                  per_frame(counts_of(Path::direct)).c_str());
    out += line;
  }
  out +=
      "The application's side is not counted: the serving library keeps no count. By its code it\n"
      "reads each request as one ReadFile of the length and one or more of a non-empty body, and\n"
      "writes each reply as one WriteFile of the length and one of a non-empty body.\n";
  return out;
}

std::string wine_version() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "wine_get_version") : nullptr;
  if (!found) return {};
  // Through void(*)(): the one function type that converts to any other without a warning.
  const auto get_version = reinterpret_cast<const char* (*)()>(reinterpret_cast<void (*)()>(found));
  return get_version();
}

// Pins this process, and with it every child, to the two highest CPUs that it may use: the
// ratios change with the core count, and CPU 0 takes most interrupts.
std::string pin_to_two_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    return "not pinned (" + last_error("GetProcessAffinityMask") + ")";
  }
  DWORD_PTR pinned = 0;
  std::string cpus;
  for (int bit = 63; bit >= 0 && std::popcount(pinned) < 2; --bit) {
    const DWORD_PTR cpu = DWORD_PTR{1} << bit;
    if (process_mask & cpu) {
      pinned |= cpu;
      cpus = std::to_string(bit) + (cpus.empty() ? "" : ",") + cpus;
    }
  }
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), pinned)) {
    return "not pinned (" + last_error("SetProcessAffinityMask") + ")";
  }
  return "pinned to CPUs " + cpus + " of " + std::to_string(std::popcount(system_mask));
}

std::string local_time() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute);
  return text;
}

int run(bool quick) {
  const Plan plan = plan_for(quick);
  const std::string version = wine_version();
  std::printf("tarnwick_nmh benchmark, %s, %s, %s%s\n", local_time().c_str(),
              pin_to_two_cpus().c_str(), version.empty() ? "Windows" : ("Wine " + version).c_str(),
              quick ? ", quick" : "");
  std::printf(
      "Round trips: %d trials. Start-up: %d trials. Figures are medians; a ratio is the median "
      "of per-trial ratios, [first-third quartile].\n",
      plan.trials, plan.start_up_trials);
  std::fflush(stdout);

  // Start-up first, while no process of the relay trials is still winding down.
  auto start_up = measure_start_up(plan);
  if (!start_up) {
    std::fprintf(stderr, "benchmark failed: %s\n", start_up.error().c_str());
    return 1;
  }
  RelayResults relay;
  for (int trial = 0; trial < plan.trials; ++trial) {
    if (auto done = relay_trial(plan, trial, relay); !done) {
      std::fprintf(stderr, "benchmark failed: %s\n", done.error().c_str());
      return 1;
    }
  }
  auto memory = measure_memory(plan);
  if (!memory) {
    std::fprintf(stderr, "benchmark failed: %s\n", memory.error().c_str());
    return 1;
  }

  std::vector<Row> rows;
  for (const Plan::Size& size : plan.sizes) {
    PathSamples& samples = relay.round_trip[size.body];
    rows.push_back(ratio_row("round trip " + size_name(size.body) + ", vs bare relay",
                             Unit::seconds, samples.host, samples.bare_relay,
                             Target{Goal::at_most, 1.10}));
  }
  for (const Plan::Size& size : plan.sizes) {
    PathSamples& samples = relay.round_trip[size.body];
    rows.push_back(ratio_row("round trip " + size_name(size.body) + ", vs direct to the app",
                             Unit::seconds, samples.host, samples.direct, std::nullopt));
  }
  rows.push_back(ratio_row("throughput of 1 MiB frames, vs bare relay", Unit::mebibytes_per_second,
                           relay.throughput.host, relay.throughput.bare_relay,
                           Target{Goal::at_least, 0.90}));
  auto started = [&](Starter starter) -> const std::vector<double>& {
    return (*start_up)[static_cast<std::size_t>(std::ranges::find(STARTERS, starter) -
                                                STARTERS.begin())];
  };
  rows.push_back(ratio_row("start-up to first reply, vs trivial exe", Unit::seconds,
                           started(Starter::host), started(Starter::trivial),
                           Target{Goal::at_most, 1.20}));
  rows.push_back(ratio_row("start-up to first reply, vs bare relay cold", Unit::seconds,
                           started(Starter::host), started(Starter::bare_relay),
                           Target{Goal::at_most, 1.05}));
  rows.push_back(ratio_row("(not the host) trivial exe loading advapi32, vs not", Unit::seconds,
                           started(Starter::trivial_with_advapi32), started(Starter::trivial),
                           std::nullopt));
  const std::string frames = std::to_string(plan.memory_frames) + " x 1 MiB";
  rows.push_back(growth_row("peak working set, " + frames + " vs 1 empty frame",
                            memory->after_all_frames.peak_working_set,
                            memory->after_one_empty_frame.peak_working_set, std::nullopt));
  rows.push_back(growth_row("peak private bytes, " + frames + " vs 1 empty frame",
                            memory->after_all_frames.peak_private_bytes,
                            memory->after_one_empty_frame.peak_private_bytes,
                            Target{Goal::at_most, 3 * MIB}));
  const auto flat_from = std::ranges::find_if(
      memory->private_bytes_at, [&](const auto& at) { return at.first >= plan.flat_from_frame; });
  const double from_bytes = flat_from == memory->private_bytes_at.end() ? 0 : flat_from->second;
  double most_bytes = from_bytes;
  for (auto at = flat_from; at != memory->private_bytes_at.end(); ++at) {
    most_bytes = std::max(most_bytes, at->second);
  }
  // Flat: once both bodies have their size, nothing more is kept, whatever the count.
  rows.push_back(growth_row(
      "private bytes, highest after frame " + std::to_string(plan.flat_from_frame) + " vs at it",
      most_bytes, from_bytes, Target{Goal::at_most, 64 * 1024}));

  std::printf("\n%s\n", render_table(rows).c_str());
  std::string samples = "Private bytes after frame n:";
  for (const auto& [frame, bytes] : memory->private_bytes_at) {
    samples += " " + std::to_string(frame) + ": " + format_value(bytes, Unit::bytes) + ";";
  }
  std::printf("%s\n", samples.c_str());
  if (memory->private_usage_is_zero) {
    std::printf(
        "PrivateUsage reads 0 here (Wine); private bytes are PagefileUsage and their peak is "
        "PeakPagefileUsage.\n");
  }
  std::printf("\n%s", calls_section(plan, relay).c_str());
  std::printf("benchmark complete\n");
  return 0;
}

}  // namespace

}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  if (argc > 2 || (argc == 2 && !quick)) {
    std::fprintf(stderr, "usage: tarnwick_bench [--quick]\n");
    return 2;
  }
  return tarnwick::bench::run(quick);
}
