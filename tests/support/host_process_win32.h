#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/handles_win32.h"
#include "process/browser_launch_win32.h"
#include "process/process_win32.h"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// How long a test waits for anything it expects: a reply, an exit, a closed stream. It is a
// bound for a test that fails, not a measure: on a busy machine a Wine process can take seconds
// to start, and every wait ends as soon as its event is there.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT = 60s;

[[nodiscard]] std::wstring host_executable();

// The application's pipe for TARNWICK_IPC_DIR set to `component` (plain letters, digits and
// underscores, which the host keeps as they are).
[[nodiscard]] std::wstring app_pipe_path(std::wstring_view component);

// The length field of a frame of `length` bytes, for frames written in pieces or announcing
// what they do not hold.
[[nodiscard]] std::string length_field(std::size_t length);

struct ProcessEntry {
  DWORD id = 0;
  std::wstring executable;  // the file name, without its folder
};

// The processes whose parent is `parent` and that started after it, from a snapshot of the
// system's process list. Sound only while `parent` runs: a parent id that has ended may name a
// new process.
[[nodiscard]] std::vector<ProcessEntry> child_processes(DWORD parent);

// Collects everything a child writes to one of its standard streams, on a thread of its own.
class StreamCollector {
 public:
  // With `close_after`, the collector closes its end once that many bytes have arrived, as a
  // reader that goes away in the middle of a frame.
  explicit StreamCollector(UniqueFileHandle read_end, std::size_t close_after = SIZE_MAX);
  // Reads a launcher's end, in whatever mode it is, and leaves it open: it stays the
  // launcher's to close. stop() or the destructor end the reading.
  explicit StreamCollector(const browser_launch::BrowserEnd& end);
  ~StreamCollector();
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  // Waits until the writer closed the stream.
  [[nodiscard]] bool wait_closed(std::chrono::milliseconds limit);
  // Waits until what arrived holds `text`; false when the stream ended or `limit` passed first.
  [[nodiscard]] bool wait_for_text(std::string_view text, std::chrono::milliseconds limit);
  // Copies what arrived from `offset` on into `buffer`, once there is something there; 0 when
  // the stream ended first, nullopt when `deadline` passed first.
  [[nodiscard]] std::optional<std::size_t> read_at(std::size_t offset, std::span<char> buffer,
                                                   std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::string data() const;
  // Stops reading a launcher's end; what arrived so far stays.
  void stop();

 private:
  void collect();

  UniqueFileHandle read_end_;
  const browser_launch::BrowserEnd* launcher_end_ = nullptr;
  // Set to stop reading a launcher's end.
  UniqueKernelHandle stop_event_;
  std::size_t close_after_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  bool closed_ = false;
  std::thread thread_;
};

// Starts the host the way a browser does: an exact command line, an environment of its own
// and pipes for its three standard streams. Writes go through a thread of their own, so a
// host that does not read cannot block the test; every wait has a limit, and a host still
// running at the end is terminated.
class HostProcess {
 public:
  struct Options {
    std::wstring executable = host_executable();
    std::wstring command_line = L"tarnwick_nmh.exe chrome-extension://test/";
    // Changes to the test's own environment; nullopt removes a variable.
    std::map<std::wstring, std::optional<std::wstring>> environment;
    bool without_stdin = false;
    bool without_stdout = false;
    bool without_stderr = false;
    std::size_t close_stdout_after = SIZE_MAX;
    // Starts the host as that browser does, with `arguments` after the program name, in
    // place of the anonymous pipes and `command_line`; the without_* and close_* options do
    // not apply. Its standard error is collected for every launcher.
    std::optional<StartMode> launcher;
    std::vector<std::wstring> arguments;
  };

  explicit HostProcess(Options options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] bool started() const { return process_.valid(); }
  [[nodiscard]] DWORD process_id() const { return process_id_; }
  [[nodiscard]] HANDLE process() const { return process_.get(); }
  // The process the launcher tracks: cmd.exe for Chrome, the host otherwise.
  [[nodiscard]] DWORD tracked_process_id() const {
    return launched_ ? launched_->process_id : process_id_;
  }
  // Why the host could not be started.
  [[nodiscard]] const std::optional<IoError>& launch_error() const { return launch_error_; }

  void write(std::string bytes);
  void write_frame(std::string_view body);
  // Closes the host's standard input once every queued byte has been written.
  void close_stdin();

  // The next reply frame on standard output, or nullopt when none arrived in time.
  [[nodiscard]] std::optional<std::string> read_frame(
      std::chrono::milliseconds limit = DEFAULT_WAIT);
  // Exit code, or nullopt when the host did not end in time.
  [[nodiscard]] std::optional<DWORD> wait_exit(std::chrono::milliseconds limit = DEFAULT_WAIT);

  [[nodiscard]] std::string stdout_data() const;
  [[nodiscard]] std::string stderr_data() const;
  // Standard output after the frames taken with read_frame.
  [[nodiscard]] std::string unread_stdout() const;

  // With a launcher: closes standard input once every queued byte is written, then stops as
  // the launcher's browser does after `grace`. What the host writes from then on is not
  // collected.
  [[nodiscard]] IoResult<browser_launch::Stopped> stop_like_browser(
      std::chrono::milliseconds grace);

 private:
  void start_with_launcher(Options& options);
  void write_queued();
  void finish_writing();

  UniqueKernelHandle process_;
  DWORD process_id_ = 0;
  // Declared before the collectors, which borrow its ends.
  std::optional<browser_launch::LaunchedHost> launched_;
  bool launched_stopped_ = false;
  std::optional<IoError> launch_error_;
  UniqueFileHandle stdin_write_;
  std::unique_ptr<StreamCollector> stdout_;
  std::unique_ptr<StreamCollector> stderr_;
  std::size_t stdout_taken_ = 0;

  std::mutex write_mutex_;
  std::condition_variable write_ready_;
  std::deque<std::string> write_queue_;
  bool close_requested_ = false;
  std::thread writer_;
};

}  // namespace tarnwick::testing
