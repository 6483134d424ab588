#include "process/browser_launch_win32.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

#include "base/command_line.h"
#include "base/handle_io_win32.h"
#include "base/wide_text_win32.h"

namespace tarnwick::browser_launch {

namespace {

DWORD milliseconds(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(
      std::clamp<long long>(limit.count(), 0, std::numeric_limits<DWORD>::max() - 1));
}

std::wstring folder_of(const std::wstring& path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring quote_argument(const std::wstring& argument) {
  return to_wide(tarnwick::quote_argument(to_utf16(argument)));
}

std::wstring joined_arguments(const std::vector<std::wstring>& arguments) {
  std::wstring out;
  for (const auto& argument : arguments) out += L" " + quote_argument(argument);
  return out;
}

std::wstring random_hex() {
  std::random_device source;
  const unsigned long long value =
      (static_cast<unsigned long long>(source()) << 32) | static_cast<unsigned long long>(source());
  std::array<wchar_t, 17> text{};
  std::swprintf(text.data(), text.size(), L"%llx", value);
  return text.data();
}

// A variable of an environment block ("NAME=value\0...\0"); names compare case-blind.
std::optional<std::wstring> block_variable(const std::wstring& block, std::wstring_view name) {
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const std::size_t end = std::min(block.find(L'\0', at), block.size());
    const std::wstring_view entry(block.data() + at, end - at);
    if (entry.size() > name.size() && entry[name.size()] == L'=' &&
        ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      return std::wstring(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The COMSPEC of the environment the launch gives, as a browser runs the COMSPEC of its own;
// else this process's.
std::wstring command_interpreter(const HostLaunch& launch) {
  if (launch.environment) {
    if (auto comspec = block_variable(*launch.environment, L"COMSPEC")) return *comspec;
  }
  std::wstring value(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetEnvironmentVariableW(L"COMSPEC", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) break;
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  system.resize(length);
  return system + L"\\cmd.exe";
}

// A manual-reset event for one overlapped operation.
IoResult<UniqueKernelHandle> make_event() {
  UniqueKernelHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(last_os_error());
  return event;
}

// An overlapped operation in flight, with its own event. It must not outlive the handle, and
// the handle must not be closed while it is pending: the destructor cancels and waits.
class PendingIo {
 public:
  PendingIo(HANDLE file, UniqueKernelHandle event) : file_(file), event_(std::move(event)) {
    overlapped_.hEvent = event_.get();
  }
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;
  ~PendingIo() { cancel(); }

  OVERLAPPED* overlapped() { return &overlapped_; }
  HANDLE event() const { return event_.get(); }
  void set_pending() { pending_ = true; }

  // The result once the event is set (or at once when `wait`); false with GetLastError set.
  bool finish(DWORD& transferred, bool wait) {
    pending_ = false;
    return ::GetOverlappedResult(file_, &overlapped_, &transferred, wait ? TRUE : FALSE);
  }

  void cancel() {
    if (!pending_) return;
    ::CancelIoEx(file_, &overlapped_);
    DWORD ignored = 0;
    (void)finish(ignored, true);
  }

 private:
  HANDLE file_;
  UniqueKernelHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// Waits for a client on a server end that was made with FILE_FLAG_OVERLAPPED.
class PendingConnect {
 public:
  PendingConnect(HANDLE server, UniqueKernelHandle event) : io_(server, std::move(event)) {}

  [[nodiscard]] IoResult<void> start(HANDLE server) {
    if (::ConnectNamedPipe(server, io_.overlapped())) {
      connected_at_once_ = true;
      ::SetEvent(io_.event());
      return {};
    }
    const DWORD code = ::GetLastError();
    // A client that came first leaves the OVERLAPPED as it was: there is no result to fetch.
    if (code == ERROR_PIPE_CONNECTED) {
      connected_at_once_ = true;
      ::SetEvent(io_.event());
      return {};
    }
    if (code != ERROR_IO_PENDING) return std::unexpected(IoError::from_os(code));
    io_.set_pending();
    return {};
  }

  HANDLE event() const { return io_.event(); }
  [[nodiscard]] IoResult<void> result() {
    if (connected_at_once_) return {};
    DWORD ignored = 0;
    if (!io_.finish(ignored, false) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      return std::unexpected(last_os_error());
    }
    return {};
  }

 private:
  PendingIo io_;
  bool connected_at_once_ = false;
};

struct ServerPipe {
  UniqueFileHandle handle;
  std::wstring name;
};

// One instance of a byte-mode pipe, which must be new: FILE_FLAG_FIRST_PIPE_INSTANCE fails
// rather than join a pipe that someone else already serves under that name.
IoResult<ServerPipe> create_server(const std::wstring& name, DWORD access, DWORD buffer_size,
                                   DWORD timeout, bool inheritable) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueFileHandle pipe(::CreateNamedPipeW(name.c_str(), access | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                           buffer_size, buffer_size, timeout,
                                           inheritable ? &inherit : nullptr));
  if (!pipe) return std::unexpected(last_os_error());
  return ServerPipe{std::move(pipe), name};
}

IoResult<UniqueFileHandle> open_client(const std::wstring& name, DWORD access, DWORD flags,
                                       bool inheritable) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueFileHandle client(::CreateFileW(name.c_str(), access, 0, inheritable ? &inherit : nullptr,
                                        OPEN_EXISTING, flags, nullptr));
  if (!client) return std::unexpected(last_os_error());
  return client;
}

// A server end whose client is open already; an overlapped one completes its connection now.
IoResult<void> confirm_connected(HANDLE server, bool overlapped) {
  if (!overlapped) {
    if (::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) return {};
    return std::unexpected(last_os_error());
  }
  auto event = make_event();
  if (!event) return std::unexpected(event.error());
  PendingConnect connect(server, std::move(*event));
  if (auto started = connect.start(server); !started) return started;
  if (::WaitForSingleObject(connect.event(), 5'000) != WAIT_OBJECT_0) {
    return std::unexpected(IoError::of_kind(ErrorKind::TimedOut));
  }
  return connect.result();
}

// Only the handles listed reach the child, even when other threads of the caller make
// inheritable handles at the same time.
class HandleList {
 public:
  [[nodiscard]] static IoResult<HandleList> make(std::vector<HANDLE> handles) {
    HandleList made;
    made.state_->handles = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    made.state_->storage = std::make_unique<char[]>(size);
    auto* list = made.state_->list();
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return std::unexpected(last_os_error());
    }
    made.state_->initialized = true;
    std::vector<HANDLE>& listed = made.state_->handles;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed.data(),
                                     listed.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(last_os_error());
    }
    return made;
  }

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return state_->list(); }

 private:
  // On the heap, so that a move keeps the addresses the list holds.
  struct State {
    std::vector<HANDLE> handles;
    std::unique_ptr<char[]> storage;
    bool initialized = false;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const {
      return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    }
    ~State() {
      if (initialized) ::DeleteProcThreadAttributeList(list());
    }
  };

  HandleList() : state_(std::make_unique<State>()) {}

  std::unique_ptr<State> state_;
};

struct Started {
  UniqueKernelHandle process;
  UniqueKernelHandle thread;
  DWORD process_id = 0;
};

IoResult<Started> create_process(const std::wstring& application, std::wstring command_line,
                                 const HostLaunch& launch, DWORD flags, STARTUPINFOEXW& startup,
                                 bool inherit) {
  if (launch.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::wstring environment = launch.environment.value_or(std::wstring());
  const std::wstring folder = folder_of(launch.host_path);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        inherit ? TRUE : FALSE, flags,
                        launch.environment ? environment.data() : nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    return std::unexpected(last_os_error());
  }
  return Started{UniqueKernelHandle(info.hProcess), UniqueKernelHandle(info.hThread),
                 info.dwProcessId};
}

// The host's ends of its three standard streams, inheritable, and the browser's ends.
struct StreamPipes {
  UniqueFileHandle child_stdin;
  UniqueFileHandle child_stdout;
  UniqueFileHandle child_stderr;
  BrowserEnd stdin_end;
  BrowserEnd stdout_end;
  BrowserEnd stderr_end;
};

// A pipe whose server end the browser keeps; the child gets the client end.
IoResult<void> pipe_with_child_client(const std::wstring& name, bool child_reads, DWORD buffer_size,
                                      bool browser_overlapped, bool child_overlapped,
                                      UniqueFileHandle& child, BrowserEnd& browser) {
  const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                       (browser_overlapped ? FILE_FLAG_OVERLAPPED : 0);
  auto server = create_server(name, access, buffer_size, 0, false);
  if (!server) return std::unexpected(server.error());
  auto client = open_client(name, child_reads ? GENERIC_READ : GENERIC_WRITE,
                            child_overlapped ? FILE_FLAG_OVERLAPPED : 0, true);
  if (!client) return std::unexpected(client.error());
  if (auto connected = confirm_connected(server->handle.get(), browser_overlapped); !connected) {
    return connected;
  }
  child = std::move(*client);
  browser = BrowserEnd{std::move(server->handle), browser_overlapped};
  return {};
}

// Starts the host itself, as Firefox and direct launchers do, with the child's ends of `pipes`
// as its standard handles and no other handle inherited. The child's ends are closed here once
// the host holds them, so that the browser's ends see the host's end of data.
IoResult<Started> start_with_pipes(const HostLaunch& launch, StreamPipes& pipes, DWORD flags) {
  auto handle_list = HandleList::make(
      {pipes.child_stdin.get(), pipes.child_stdout.get(), pipes.child_stderr.get()});
  if (!handle_list) return std::unexpected(handle_list.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pipes.child_stdin.get();
  startup.StartupInfo.hStdOutput = pipes.child_stdout.get();
  startup.StartupInfo.hStdError = pipes.child_stderr.get();
  startup.lpAttributeList = handle_list->get();
  auto started = create_process(
      launch.host_path, quote_argument(launch.host_path) + joined_arguments(launch.arguments),
      launch, flags | EXTENDED_STARTUPINFO_PRESENT, startup, true);
  pipes.child_stdin.reset();
  pipes.child_stdout.reset();
  pipes.child_stderr.reset();
  return started;
}

// Chrome's two pipes, named after one random number: the host's input and output.
struct ChromePipes {
  std::wstring hex;
  ServerPipe in;
  ServerPipe out;
};

IoResult<ChromePipes> chrome_pipes() {
  std::wstring hex = random_hex();
  const std::wstring prefix = L"\\\\.\\pipe\\chrome.nativeMessaging.";
  auto in = create_server(prefix + L"in." + hex, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, 0,
                          5000, false);
  if (!in) return std::unexpected(in.error());
  auto out = create_server(prefix + L"out." + hex, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0,
                           5000, false);
  if (!out) return std::unexpected(out.error());
  return ChromePipes{std::move(hex), std::move(*in), std::move(*out)};
}

// What Chrome holds once the host runs: the tracked process and the server ends of its pipes.
LaunchedHost chrome_host(Launcher launcher, Started& started, ServerPipe& in, ServerPipe& out,
                         BrowserEnd stderr_end) {
  LaunchedHost host;
  host.launcher = launcher;
  host.process = std::move(started.process);
  host.process_id = started.process_id;
  host.stdin_end = BrowserEnd{std::move(in.handle), true};
  host.stdout_end = BrowserEnd{std::move(out.handle), true};
  host.stderr_end = std::move(stderr_end);
  return host;
}

}  // namespace

std::string_view launcher_name(Launcher launcher) {
  switch (launcher) {
    case Launcher::chrome:
      return "chrome";
    case Launcher::chrome_direct:
      return "chrome_direct";
    case Launcher::firefox:
      return "firefox";
    case Launcher::overlapped:
      return "overlapped";
  }
  return "?";
}

IoResult<LaunchedHost> launch_like_chrome(const HostLaunch& launch) {
  auto pipes = chrome_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  auto& [hex, in, out] = *pipes;
  const std::wstring& in_name = in.name;
  const std::wstring& out_name = out.name;

  auto in_event = make_event();
  if (!in_event) return std::unexpected(in_event.error());
  auto out_event = make_event();
  if (!out_event) return std::unexpected(out_event.error());
  PendingConnect in_connect(in.handle.get(), std::move(*in_event));
  PendingConnect out_connect(out.handle.get(), std::move(*out_event));
  if (auto started = in_connect.start(in.handle.get()); !started) {
    return std::unexpected(started.error());
  }
  if (auto started = out_connect.start(out.handle.get()); !started) {
    return std::unexpected(started.error());
  }

  // /s: cmd.exe drops the first and the last quote, which keeps the quotes around the path.
  const std::wstring comspec = command_interpreter(launch);
  std::wstring command_line = quote_argument(comspec) + L" /d /s /c \"\"" + launch.host_path +
                              L"\"" + joined_arguments(launch.arguments) + L"\" < " + in_name +
                              L" > " + out_name;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;

  // Chrome runs without a console, so cmd.exe gets a console of its own, its window hidden by
  // SW_HIDE. A console caller would share its own console instead; CREATE_NEW_CONSOLE gives
  // cmd.exe and the host the same new console that Chrome's launch gives them.
  DWORD flags = CREATE_NEW_CONSOLE;
  std::optional<HandleList> handle_list;
  BrowserEnd stderr_end;
  UniqueFileHandle child_stderr;
  if (launch.capture_stderr) {
    const std::wstring err_name = L"\\\\.\\pipe\\chrome.nativeMessaging.err." + hex;
    if (auto made =
            pipe_with_child_client(err_name, false, 4096, true, false, child_stderr, stderr_end);
        !made) {
      return std::unexpected(made.error());
    }
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdError = child_stderr.get();
    auto made_list = HandleList::make({child_stderr.get()});
    if (!made_list) return std::unexpected(made_list.error());
    handle_list = std::move(*made_list);
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = handle_list->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  auto started = create_process(comspec, std::move(command_line), launch, flags, startup,
                                launch.capture_stderr);
  if (!started) return std::unexpected(started.error());
  child_stderr.reset();

  // cmd.exe opens the pipes before it starts the host; a cmd.exe that ends first, or never
  // opens them, failed to start it. One that opened both and then found no host may have
  // ended before this thread saw the connections, whose events can then still be on their
  // way: after its end they get a moment more.
  constexpr std::chrono::milliseconds SETTLE_AFTER_END{2'000};
  auto deadline = std::chrono::steady_clock::now() + launch.connect_limit;
  bool in_connected = false;
  bool out_connected = false;
  bool cmd_ended = false;
  while (!in_connected || !out_connected) {
    std::vector<HANDLE> waits;
    if (!in_connected) waits.push_back(in_connect.event());
    if (!out_connected) waits.push_back(out_connect.event());
    const auto connections = waits.size();
    if (!cmd_ended) waits.push_back(started->process.get());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                                 FALSE, milliseconds(left));
    if (!cmd_ended && woken == WAIT_OBJECT_0 + connections) {
      cmd_ended = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + SETTLE_AFTER_END);
      continue;
    }
    if (woken == WAIT_TIMEOUT || woken == WAIT_FAILED) {
      ::TerminateProcess(started->process.get(), 1);
      ::WaitForSingleObject(started->process.get(), 5'000);
      if (woken == WAIT_FAILED) return std::unexpected(last_os_error());
      return std::unexpected(
          IoError::custom(cmd_ended ? ErrorKind::NotConnected : ErrorKind::TimedOut,
                          cmd_ended ? "cmd.exe ended before it opened the pipes"
                                    : "cmd.exe did not open the pipes in time"));
    }
    const HANDLE event = waits[woken - WAIT_OBJECT_0];
    auto& connect = event == in_connect.event() ? in_connect : out_connect;
    if (auto connected = connect.result(); !connected) {
      ::TerminateProcess(started->process.get(), 1);
      return std::unexpected(connected.error());
    }
    (event == in_connect.event() ? in_connected : out_connected) = true;
  }

  return chrome_host(Launcher::chrome, *started, in, out, std::move(stderr_end));
}

IoResult<LaunchedHost> launch_like_chrome_directly(const HostLaunch& launch) {
  auto pipes = chrome_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  auto& [hex, in, out] = *pipes;
  const std::wstring& in_name = in.name;
  const std::wstring& out_name = out.name;

  // The host's ends as Chrome opens them: the one right each needs, not shared, synchronous,
  // inheritable.
  auto child_stdin =
      open_client(in_name, FILE_READ_DATA | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL, true);
  if (!child_stdin) return std::unexpected(child_stdin.error());
  auto child_stdout =
      open_client(out_name, FILE_WRITE_DATA | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL, true);
  if (!child_stdout) return std::unexpected(child_stdout.error());
  if (auto connected = confirm_connected(in.handle.get(), true); !connected) {
    return std::unexpected(connected.error());
  }
  if (auto connected = confirm_connected(out.handle.get(), true); !connected) {
    return std::unexpected(connected.error());
  }

  // Chrome hands on its own standard error, which a browser without a console does not have.
  UniqueFileHandle child_stderr;
  BrowserEnd stderr_end;
  if (launch.capture_stderr) {
    if (auto made = pipe_with_child_client(L"\\\\.\\pipe\\chrome.nativeMessaging.err." + hex, false,
                                           4096, true, false, child_stderr, stderr_end);
        !made) {
      return std::unexpected(made.error());
    }
  }
  std::vector<HANDLE> inherited{child_stdin->get(), child_stdout->get()};
  if (child_stderr) inherited.push_back(child_stderr.get());
  auto handle_list = HandleList::make(std::move(inherited));
  if (!handle_list) return std::unexpected(handle_list.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = child_stdin->get();
  startup.StartupInfo.hStdOutput = child_stdout->get();
  startup.StartupInfo.hStdError = child_stderr ? child_stderr.get() : nullptr;
  startup.lpAttributeList = handle_list->get();
  // As through cmd.exe, a console host gets a console of its own, hidden by SW_HIDE.
  auto started = create_process(
      launch.host_path, L"\"" + launch.host_path + L"\"" + joined_arguments(launch.arguments),
      launch, CREATE_NEW_CONSOLE | EXTENDED_STARTUPINFO_PRESENT, startup, true);
  if (!started) return std::unexpected(started.error());

  return chrome_host(Launcher::chrome_direct, *started, in, out, std::move(stderr_end));
}

IoResult<LaunchedHost> launch_like_firefox(const HostLaunch& launch) {
  const std::wstring prefix =
      L"\\\\.\\pipe\\SubProcessPipe." + std::to_wstring(::GetCurrentProcessId()) + L".";
  StreamPipes pipes;

  // Standard input is a server end that the host reads; Firefox writes through the client.
  {
    const std::wstring name = prefix + random_hex();
    auto server = create_server(name, PIPE_ACCESS_INBOUND, 4096, 0, true);
    if (!server) return std::unexpected(server.error());
    auto client = open_client(name, GENERIC_WRITE, FILE_FLAG_OVERLAPPED, false);
    if (!client) return std::unexpected(client.error());
    if (auto connected = confirm_connected(server->handle.get(), false); !connected) {
      return std::unexpected(connected.error());
    }
    pipes.child_stdin = std::move(server->handle);
    pipes.stdin_end = BrowserEnd{std::move(*client), true};
  }
  if (auto made = pipe_with_child_client(prefix + random_hex(), false, 4096, true, false,
                                         pipes.child_stdout, pipes.stdout_end);
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = pipe_with_child_client(prefix + random_hex(), false, 4096, true, false,
                                         pipes.child_stderr, pipes.stderr_end);
      !made) {
    return std::unexpected(made.error());
  }

  UniqueKernelHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_os_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return std::unexpected(last_os_error());
  }

  auto started = start_with_pipes(launch, pipes, CREATE_NO_WINDOW | CREATE_SUSPENDED);
  if (!started) return std::unexpected(started.error());

  if (!::AssignProcessToJobObject(job.get(), started->process.get()) ||
      ::ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) {
    const IoError error = last_os_error();
    ::TerminateProcess(started->process.get(), 0x7F);
    ::WaitForSingleObject(started->process.get(), 5'000);
    return std::unexpected(error);
  }

  LaunchedHost host;
  host.launcher = Launcher::firefox;
  host.process = std::move(started->process);
  host.process_id = started->process_id;
  host.job = std::move(job);
  host.stdin_end = std::move(pipes.stdin_end);
  host.stdout_end = std::move(pipes.stdout_end);
  host.stderr_end = std::move(pipes.stderr_end);
  return host;
}

IoResult<LaunchedHost> launch_with_overlapped_handles(const HostLaunch& launch) {
  const std::wstring prefix = L"\\\\.\\pipe\\tarnwick-launch." +
                              std::to_wstring(::GetCurrentProcessId()) + L"." + random_hex() + L".";
  StreamPipes pipes;
  // The browser's ends are synchronous here, so that both modes of every helper are in use.
  if (auto made = pipe_with_child_client(prefix + L"in", true, 4096, false, true, pipes.child_stdin,
                                         pipes.stdin_end);
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = pipe_with_child_client(prefix + L"out", false, 4096, false, true,
                                         pipes.child_stdout, pipes.stdout_end);
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = pipe_with_child_client(prefix + L"err", false, 4096, false, true,
                                         pipes.child_stderr, pipes.stderr_end);
      !made) {
    return std::unexpected(made.error());
  }

  auto started = start_with_pipes(launch, pipes, CREATE_NO_WINDOW);
  if (!started) return std::unexpected(started.error());

  LaunchedHost host;
  host.launcher = Launcher::overlapped;
  host.process = std::move(started->process);
  host.process_id = started->process_id;
  host.stdin_end = std::move(pipes.stdin_end);
  host.stdout_end = std::move(pipes.stdout_end);
  host.stderr_end = std::move(pipes.stderr_end);
  return host;
}

IoResult<LaunchedHost> launch(Launcher launcher, const HostLaunch& host) {
  switch (launcher) {
    case Launcher::chrome:
      return launch_like_chrome(host);
    case Launcher::chrome_direct:
      return launch_like_chrome_directly(host);
    case Launcher::firefox:
      return launch_like_firefox(host);
    case Launcher::overlapped:
      break;
  }
  return launch_with_overlapped_handles(host);
}

namespace {

// One WriteFile on the browser's end, whatever its mode; base's write_all repeats it.
class EndSink final : public ByteSink {
 public:
  explicit EndSink(const BrowserEnd& end) : end_(end) {}

  IoResult<std::size_t> write(std::span<const char> bytes) override {
    if (!end_.overlapped) return write_handle(end_.handle.get(), bytes);
    auto event = make_event();
    if (!event) return std::unexpected(event.error());
    PendingIo io(end_.handle.get(), std::move(*event));
    if (!::WriteFile(end_.handle.get(), bytes.data(), io_chunk(bytes.size()), nullptr,
                     io.overlapped()) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return std::unexpected(last_os_error());
    }
    io.set_pending();
    DWORD accepted = 0;
    if (!io.finish(accepted, true)) return std::unexpected(last_os_error());
    return accepted;
  }
  IoResult<void> flush() override { return {}; }

 private:
  const BrowserEnd& end_;
};

}  // namespace

IoResult<void> write_all(const BrowserEnd& end, std::span<const char> bytes) {
  EndSink sink(end);
  return tarnwick::write_all(sink, bytes);
}

namespace {

bool is_end_of_data(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED;
}

IoResult<std::size_t> read_overlapped(const BrowserEnd& end, std::span<char> buffer,
                                      std::chrono::milliseconds limit, HANDLE wake) {
  auto event = make_event();
  if (!event) return std::unexpected(event.error());
  PendingIo io(end.handle.get(), std::move(*event));
  DWORD got = 0;
  DWORD woken = WAIT_OBJECT_0;
  if (!::ReadFile(end.handle.get(), buffer.data(), io_chunk(buffer.size()), nullptr,
                  io.overlapped())) {
    const DWORD code = ::GetLastError();
    if (is_end_of_data(code)) return 0;
    if (code != ERROR_IO_PENDING) return std::unexpected(IoError::from_os(code));
    io.set_pending();
    const HANDLE waits[] = {io.event(), wake};
    woken = ::WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, milliseconds(limit));
    if (woken != WAIT_OBJECT_0) ::CancelIoEx(end.handle.get(), io.overlapped());
  }
  // After a cancel the read may still have completed with data; then that data counts.
  if (!io.finish(got, true)) {
    const DWORD code = ::GetLastError();
    if (is_end_of_data(code)) return 0;
    if (code == ERROR_OPERATION_ABORTED) {
      return std::unexpected(IoError::of_kind(woken == WAIT_OBJECT_0 + 1 ? ErrorKind::Interrupted
                                                                         : ErrorKind::TimedOut));
    }
    return std::unexpected(IoError::from_os(code));
  }
  return got;
}

// A synchronous ReadFile cannot be given a time limit, so this waits for data to be there.
IoResult<std::size_t> read_synchronous(const BrowserEnd& end, std::span<char> buffer,
                                       std::chrono::milliseconds limit, HANDLE wake) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DWORD pause = 0;
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(end.handle.get(), nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD code = ::GetLastError();
      if (is_end_of_data(code)) return 0;
      return std::unexpected(IoError::from_os(code));
    }
    if (available > 0) {
      DWORD got = 0;
      if (!::ReadFile(end.handle.get(), buffer.data(), std::min(available, io_chunk(buffer.size())),
                      &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (is_end_of_data(code)) return 0;
        return std::unexpected(IoError::from_os(code));
      }
      return got;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError::of_kind(ErrorKind::TimedOut));
    }
    if (wake && ::WaitForSingleObject(wake, pause) == WAIT_OBJECT_0) {
      return std::unexpected(IoError::of_kind(ErrorKind::Interrupted));
    }
    if (!wake) ::Sleep(pause);
    pause = std::min<DWORD>(pause + 1, 4);
  }
}

}  // namespace

IoResult<std::size_t> read_some(const BrowserEnd& end, std::span<char> buffer,
                                std::chrono::milliseconds limit, HANDLE wake) {
  if (buffer.empty()) return 0;
  return end.overlapped ? read_overlapped(end, buffer, limit, wake)
                        : read_synchronous(end, buffer, limit, wake);
}

void close_end(BrowserEnd& end) {
  end.handle.reset();
}

IoResult<Stopped> stop_like_browser(LaunchedHost& host, std::chrono::milliseconds grace) {
  close_end(host.stdin_end);
  if (host.launcher != Launcher::firefox) close_end(host.stdout_end);

  Stopped stopped;
  const DWORD waited = ::WaitForSingleObject(host.process.get(), milliseconds(grace));
  if (waited == WAIT_FAILED) return std::unexpected(last_os_error());
  stopped.ended_by_itself = waited == WAIT_OBJECT_0;
  if (host.launcher == Launcher::firefox) {
    // Firefox ends the job even after the host's own exit, which takes what it started too.
    if (!::TerminateJobObject(host.job.get(), 0x7F)) return std::unexpected(last_os_error());
  } else if (!stopped.ended_by_itself && !::TerminateProcess(host.process.get(), 1)) {
    return std::unexpected(last_os_error());
  }
  if (::WaitForSingleObject(host.process.get(), 10'000) != WAIT_OBJECT_0) {
    return std::unexpected(IoError::of_kind(ErrorKind::TimedOut));
  }
  if (!::GetExitCodeProcess(host.process.get(), &stopped.exit_code)) {
    return std::unexpected(last_os_error());
  }
  close_end(host.stdout_end);
  close_end(host.stderr_end);
  return stopped;
}

std::chrono::milliseconds browser_grace(Launcher launcher) {
  return launcher == Launcher::firefox ? 3s : 2s;
}

}  // namespace tarnwick::browser_launch
