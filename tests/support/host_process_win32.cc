/*
 * Runs a child process for a test and talks to it over its standard streams. A HostProcess starts
 * the child over anonymous pipes or through a browser launcher, then hands queued input to one
 * writer thread and each output stream to a collector thread. The collectors only append to a
 * buffer under a mutex; readers look into it from an offset, so reading takes nothing away.
 * Shutdown order matters: the writer and the collectors use the launcher's ends, so both finish
 * before the launcher is told to stop.
 */
#include "support/host_process_win32.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <vector>

#include "app_link/pipe_name.h"
#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"
#include "base/wide_text_win32.h"
#include "process/piped_child_win32.h"
#include "process/process_win32.h"
#include "wire/frame.h"

namespace tarnwick::testing {

std::wstring host_executable() {
  return program_folder() + L"tarnwick_nmh.exe";
}

std::wstring app_pipe_path(std::wstring_view component) {
  return to_wide(PIPE_PREFIX) + std::wstring(component);
}

std::string length_field(std::size_t length) {
  // The field is made from 32 bits, so `length` has to stay below 4 GiB.
  const FrameLengthField field = encode_frame_length(static_cast<std::uint32_t>(length));
  return {field.begin(), field.end()};
}

namespace {

// What a collector holds from `position` on, as a source for the frame codec: a read waits
// until `deadline` for bytes, then fails with TimedOut.
class CollectedStream final : public ByteSource {
 public:
  CollectedStream(StreamCollector& collector, std::size_t position,
                  std::chrono::steady_clock::time_point deadline)
      : collector_(collector), position_(position), deadline_(deadline) {}

  IoResult<std::size_t> read(std::span<char> buffer) override {
    const std::optional<std::size_t> got = collector_.read_at(position_, buffer, deadline_);
    if (!got) return std::unexpected(IoError::of_kind(ErrorKind::TimedOut));
    // Only this object's position moves. HostProcess::read_frame takes it over after a complete
    // frame, so a timeout in the middle of one loses no bytes.
    position_ += *got;
    return *got;
  }

  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  StreamCollector& collector_;
  std::size_t position_;
  std::chrono::steady_clock::time_point deadline_;
};

// When the process started, or nullopt when it cannot be asked (it ended meanwhile).
std::optional<ULONGLONG> start_time(DWORD process_id) {
  const UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
  // give 4294967301, in units of 100 ns.
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::vector<ProcessEntry> child_processes(DWORD parent) {
  std::vector<ProcessEntry> children;
  // A failed snapshot gives the same empty list as a parent without children.
  UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  // A process records its parent's id, which an ended parent leaves free for a new process:
  // Wine gives it again at once, so the services that the session's first process started can
  // name the test as their parent. A child starts after its parent.
  const auto parent_start = start_time(parent);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in first.
  entry.dwSize = sizeof(entry);
  for (bool more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) continue;
    const auto child_start = start_time(entry.th32ProcessID);
    // An entry is dropped only when both times are known and it is the older one: with a parent
    // started at 500, a child from 300 goes and one from 500 stays. An unknown time keeps the
    // entry.
    if (parent_start && child_start && *child_start < *parent_start) continue;
    children.push_back({entry.th32ProcessID, entry.szExeFile});
  }
  return children;
}

namespace {

std::wstring lower_file_name(std::wstring_view path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
  // whole.
  std::wstring name(path.substr(path.find_last_of(L"\\/") + 1));
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name;
}

// cmd.exe starts the host once it has opened the pipes, so the host may not be there yet.
UniqueKernelHandle find_child(HANDLE parent, DWORD parent_id, const std::wstring& executable) {
  const std::wstring wanted = lower_file_name(executable);
  const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& child : child_processes(parent_id)) {
      if (lower_file_name(child.executable) != wanted) continue;
      // The handle becomes process_, so it needs the rights to wait for the host, end it and ask
      // for its exit code. If opening fails, the search goes on and the next round tries again.
      UniqueKernelHandle process(::OpenProcess(
          SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
          child.id));
      if (process) return process;
    }
    // Serves as the 20 ms pause between two scans and ends the search early once the parent is
    // gone. The caller then gets an empty handle and falls back to the launcher's process.
    if (::WaitForSingleObject(parent, 20) == WAIT_OBJECT_0) break;
  }
  return {};
}

// Gives process_ a handle of its own, so that it and launched_ can each close theirs
// independently.
UniqueKernelHandle duplicate(HANDLE process) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueKernelHandle(copy);
}

}  // namespace

// The thread may run collect() before this constructor returns. Members are initialized in the
// order of their declaration, so thread_ has to stay the last one in the class.
StreamCollector::StreamCollector(UniqueFileHandle read_end, std::size_t close_after)
    : read_end_(std::move(read_end)), close_after_(close_after), thread_([this] { collect(); }) {}

// Keeps a pointer to `end`, which therefore must outlive the collector and stay at its address.
StreamCollector::StreamCollector(const browser_launch::BrowserEnd& end)
    : launcher_end_(&end),
      stop_event_(make_event().value_or(UniqueKernelHandle())),
      close_after_(SIZE_MAX),
      thread_([this] { collect(); }) {}

StreamCollector::~StreamCollector() {
  // Closing our end would not wake a blocked ReadFile; the writer's end closes with the child.
  // A launcher's end is read so that it can be stopped.
  stop();
}

// For an anonymous pipe there is no event to set, so this blocks until the stream ends by itself.
// A second call finds nothing to join and returns.
void StreamCollector::stop() {
  if (stop_event_) ::SetEvent(stop_event_.get());
  if (thread_.joinable()) thread_.join();
}

void StreamCollector::collect() {
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  while (total < close_after_) {
    // Never asks for more than the limit leaves: with close_after 70000 and a full first read of
    // 65536, the next asks for 4464. A limit of 0 skips the loop and closes the pipe at once.
    const auto want = static_cast<DWORD>(std::min(buffer.size(), close_after_ - total));
    DWORD got = 0;
    if (launcher_end_) {
      // One read in flight until data, the end, or stop(): no read is cancelled meanwhile.
      auto read = browser_launch::read_some(*launcher_end_, std::span(buffer.data(), want),
                                            std::chrono::hours(24), stop_event_.get());
      if (!read && read.error().kind() == ErrorKind::TimedOut) continue;
      if (!read || *read == 0) break;
      got = static_cast<DWORD>(*read);
    } else if (!::ReadFile(read_end_.get(), buffer.data(), want, &got, nullptr) || got == 0) {
      break;
    }
    total += got;
    // Locked only after the read, so that a silent child does not block those who look at the
    // data.
    std::lock_guard lock(mutex_);
    data_.append(buffer.data(), got);
    changed_.notify_all();
  }
  // Closed before closed_ is set, so whoever sees the flag can rely on the pipe's end being gone.
  // With a launcher read_end_ is empty and its end stays open.
  read_end_.reset();
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool StreamCollector::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Also true when the collector ended on its own account, through close_after or stop().
  return changed_.wait_for(lock, limit, [&] { return closed_; });
}

bool StreamCollector::wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || data_.find(text) != std::string::npos; });
  // Searched again because the wait also ends on closing or on the limit; text that came with the
  // last bytes still counts.
  return data_.find(text) != std::string::npos;
}

std::optional<std::size_t> StreamCollector::read_at(
    std::size_t offset, std::span<char> buffer, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first wait, so bytes already here are returned even when
  // the deadline has passed.
  if (!changed_.wait_until(lock, deadline, [&] { return data_.size() > offset || closed_; })) {
    return std::nullopt;
  }
  if (data_.size() <= offset) return 0;
  // With 10 bytes collected, offset 4 and a buffer of 16, this copies 6.
  const std::size_t size = std::min(buffer.size(), data_.size() - offset);
  std::copy_n(data_.data() + offset, size, buffer.data());
  return size;
}

std::string StreamCollector::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// A failed start is no exception: launch_error_ is set, process_ stays empty and no thread is
// started.
HostProcess::HostProcess(Options options) {
  if (options.launcher) {
    start_with_launcher(options);
    return;
  }
  auto child = start_piped_child({.executable = options.executable,
                                  .command_line = options.command_line,
                                  .environment = environment_block(options.environment),
                                  .without_stdin = options.without_stdin,
                                  .without_stdout = options.without_stdout,
                                  .without_stderr = options.without_stderr});
  if (!child) {
    launch_error_ = std::move(child.error());
    return;
  }
  process_ = std::move(child->process);
  process_id_ = child->process_id;
  stdin_write_ = std::move(child->stdin_end);
  if (child->stdout_end) {
    stdout_ =
        std::make_unique<StreamCollector>(std::move(child->stdout_end), options.close_stdout_after);
  }
  if (child->stderr_end) stderr_ = std::make_unique<StreamCollector>(std::move(child->stderr_end));
  // Started last, because the writer reads launched_ and stdin_write_ without a lock.
  writer_ = std::thread([this] { write_queued(); });
}

void HostProcess::start_with_launcher(Options& options) {
  browser_launch::HostLaunch launch;
  launch.host_path = options.executable;
  launch.arguments = options.arguments;
  launch.environment = environment_block(options.environment);
  launch.capture_stderr = true;
  auto launched = browser_launch::launch(*options.launcher, launch);
  if (!launched) {
    launch_error_ = launched.error();
    return;
  }
  // Moved into place before the collectors are made, since they keep pointers to the ends inside
  // it.
  launched_.emplace(std::move(*launched));
  // The host itself; for Chrome cmd.exe's child, or cmd.exe when it ended before it was found.
  if (launched_->mode == StartMode::chrome_cmd) {
    process_ = find_child(launched_->process.get(), launched_->process_id, options.executable);
  }
  if (process_) {
    process_id_ = ::GetProcessId(process_.get());
  } else {
    process_ = duplicate(launched_->process.get());
    process_id_ = launched_->process_id;
  }
  stdout_ = std::make_unique<StreamCollector>(launched_->stdout_end);
  if (launched_->stderr_end.handle) {
    stderr_ = std::make_unique<StreamCollector>(launched_->stderr_end);
  }
  writer_ = std::thread([this] { write_queued(); });
}

HostProcess::~HostProcess() {
  // Comes first: a writer blocked on a host that does not read is released only when the host's
  // end of the pipe closes, and the join below would otherwise hang.
  terminate_if_running(process_.get(), 99);
  finish_writing();
  if (launched_ && !launched_stopped_) {
    if (stdout_) stdout_->stop();
    if (stderr_) stderr_->stop();
    (void)browser_launch::stop_like_browser(*launched_, 0ms);
  }
}

// Returns only after the queue is worked off, so it can block for as long as a running host leaves
// its input unread.
void HostProcess::finish_writing() {
  close_stdin();
  if (writer_.joinable()) writer_.join();
}

// Works once, and only after a successful start with a launcher; otherwise the result is
// InvalidInput.
IoResult<browser_launch::Stopped> HostProcess::stop_like_browser(std::chrono::milliseconds grace) {
  if (!launched_ || launched_stopped_) {
    return std::unexpected(IoError::of_kind(ErrorKind::InvalidInput));
  }
  finish_writing();
  if (stdout_) stdout_->stop();
  if (stderr_) stderr_->stop();
  // Set before the call, so that the destructor does not stop the launcher a second time even if
  // this one fails.
  launched_stopped_ = true;
  return browser_launch::stop_like_browser(*launched_, grace);
}

void HostProcess::write(std::string bytes) {
  std::lock_guard lock(write_mutex_);
  write_queue_.push_back(std::move(bytes));
  write_ready_.notify_all();
}

void HostProcess::write_frame(std::string_view body) {
  // Queued as one piece, so that writes from other threads cannot land between the length and the
  // body.
  write(length_field(body.size()) + std::string(body));
}

void HostProcess::close_stdin() {
  std::lock_guard lock(write_mutex_);
  close_requested_ = true;
  write_ready_.notify_all();
}

void HostProcess::write_queued() {
  while (true) {
    std::string bytes;
    {
      std::unique_lock lock(write_mutex_);
      write_ready_.wait(lock, [&] { return !write_queue_.empty() || close_requested_; });
      // Reached with an empty queue only after a close request, so bytes queued before the request
      // are written first.
      if (write_queue_.empty()) break;
      // Taken out under the lock but written without it, so write() never waits for the host to
      // read.
      bytes = std::move(write_queue_.front());
      write_queue_.pop_front();
    }
    if (launched_) {
      (void)browser_launch::write_all(launched_->stdin_end, bytes);
      continue;
    }
    HandleStream input(stdin_write_.get());
    (void)write_all(input, std::span(bytes.data(), bytes.size()));
  }
  if (launched_) browser_launch::close_end(launched_->stdin_end);
  stdin_write_.reset();
}

std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds limit) {
  if (!stdout_) return std::nullopt;
  // One deadline covers the whole frame, however many reads it takes.
  CollectedStream output(*stdout_, stdout_taken_, std::chrono::steady_clock::now() + limit);
  FrameBody body;
  const auto read = tarnwick::read_frame(output, body);
  if (!read || *read == FrameRead::end_of_stream) return std::nullopt;
  stdout_taken_ = output.position();
  return std::string(body.view());
}

std::optional<DWORD> HostProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  const std::optional<DWORD> code = exit_code_within(process_.get(), limit);
  if (!code) return std::nullopt;
  // The streams close with the process; wait so that their last bytes are collected.
  if (stdout_) (void)stdout_->wait_closed(DEFAULT_WAIT);
  // These waits come on top of `limit`, up to DEFAULT_WAIT for each stream. Their results are
  // ignored: a stream that something else holds open does not change the exit code.
  if (stderr_) (void)stderr_->wait_closed(DEFAULT_WAIT);
  return code;
}

std::string HostProcess::stdout_data() const {
  return stdout_ ? stdout_->data() : std::string();
}
std::string HostProcess::stderr_data() const {
  return stderr_ ? stderr_->data() : std::string();
}
std::string HostProcess::unread_stdout() const {
  // stdout_taken_ cannot exceed the size, as collected data only grows. A frame that arrived in
  // part is included.
  return stdout_data().substr(stdout_taken_);
}

}  // namespace tarnwick::testing
