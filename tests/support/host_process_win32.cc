#include "support/host_process_win32.h"

#include "process/process_win32.h"

#include <algorithm>
#include <vector>

namespace tarnwick::testing {

namespace {

struct PipePair {
  UniqueFileHandle read_end;
  UniqueFileHandle write_end;
};

// The child's end is inheritable, ours is not.
PipePair make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
  PipePair pair{UniqueFileHandle(read_end), UniqueFileHandle(write_end)};
  ::SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
  return pair;
}

std::string encode_length(std::size_t size) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::wstring host_executable() {
  return program_folder() + L"tarnwick_nmh.exe";
}

StreamCollector::StreamCollector(UniqueFileHandle read_end, std::size_t close_after)
    : read_end_(std::move(read_end)), close_after_(close_after), thread_([this] { collect(); }) {}

StreamCollector::~StreamCollector() {
  // Closing our end would not wake a blocked ReadFile; the writer's end closes with the child.
  if (thread_.joinable()) thread_.join();
}

void StreamCollector::collect() {
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  while (total < close_after_) {
    const auto want = static_cast<DWORD>(std::min(buffer.size(), close_after_ - total));
    DWORD got = 0;
    if (!::ReadFile(read_end_.get(), buffer.data(), want, &got, nullptr) || got == 0) break;
    total += got;
    std::lock_guard lock(mutex_);
    data_.append(buffer.data(), got);
    changed_.notify_all();
  }
  read_end_.reset();
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::string StreamCollector::wait_for(std::size_t size, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return data_.size() >= size || closed_; });
  return data_;
}

bool StreamCollector::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_; });
}

std::string StreamCollector::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

HostProcess::HostProcess(Options options) {
  PipePair input = make_pipe(true);
  PipePair output = make_pipe(false);
  PipePair errors = make_pipe(false);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = options.without_stdin ? INVALID_HANDLE_VALUE : input.read_end.get();
  startup.hStdOutput = options.without_stdout ? INVALID_HANDLE_VALUE : output.write_end.get();
  startup.hStdError = options.without_stderr ? INVALID_HANDLE_VALUE : errors.write_end.get();

  std::wstring environment = environment_block(options.environment);
  std::wstring command_line = options.command_line;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(options.executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                        &startup, &info)) {
    return;
  }
  ::CloseHandle(info.hThread);
  process_ = UniqueKernelHandle(info.hProcess);
  process_id_ = info.dwProcessId;

  // Only the child may hold its ends, so that end of stream is seen when it exits.
  input.read_end.reset();
  output.write_end.reset();
  errors.write_end.reset();
  stdin_write_ = std::move(input.write_end);
  stdout_ =
      std::make_unique<StreamCollector>(std::move(output.read_end), options.close_stdout_after);
  stderr_ = std::make_unique<StreamCollector>(std::move(errors.read_end));
  writer_ = std::thread([this] { write_queued(); });
}

HostProcess::~HostProcess() {
  if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 99);
    ::WaitForSingleObject(process_.get(), 10'000);
  }
  close_stdin();
  if (writer_.joinable()) writer_.join();
}

void HostProcess::write(std::string bytes) {
  std::lock_guard lock(write_mutex_);
  write_queue_.push_back(std::move(bytes));
  write_ready_.notify_all();
}

void HostProcess::write_frame(std::string_view body) {
  write(encode_length(body.size()) + std::string(body));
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
      if (write_queue_.empty()) break;
      bytes = std::move(write_queue_.front());
      write_queue_.pop_front();
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      DWORD accepted = 0;
      if (!::WriteFile(stdin_write_.get(), bytes.data() + sent,
                       static_cast<DWORD>(bytes.size() - sent), &accepted, nullptr)) {
        break;
      }
      sent += accepted;
    }
  }
  stdin_write_.reset();
}

std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds limit) {
  if (!stdout_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data = stdout_->wait_for(stdout_taken_ + 4, limit);
  if (data.size() < stdout_taken_ + 4) return std::nullopt;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::size_t>(static_cast<unsigned char>(data[stdout_taken_ + i]))
              << (8 * i);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  data =
      stdout_->wait_for(stdout_taken_ + 4 + length, std::max(left, std::chrono::milliseconds(0)));
  if (data.size() < stdout_taken_ + 4 + length) return std::nullopt;
  std::string body = data.substr(stdout_taken_ + 4, length);
  stdout_taken_ += 4 + length;
  return body;
}

std::optional<DWORD> HostProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  // The streams close with the process; wait so that their last bytes are collected.
  if (stdout_) (void)stdout_->wait_closed(5s);
  if (stderr_) (void)stderr_->wait_closed(5s);
  return code;
}

std::string HostProcess::stdout_data() const {
  return stdout_ ? stdout_->data() : std::string();
}
std::string HostProcess::stderr_data() const {
  return stderr_ ? stderr_->data() : std::string();
}
std::string HostProcess::unread_stdout() const {
  return stdout_data().substr(stdout_taken_);
}

}  // namespace tarnwick::testing
