// Chrome's two ways of starting a host: through cmd.exe, and the host itself on the client ends
// of Chrome's two pipes.
#include <algorithm>
#include <optional>

#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"
#include "process/browser_launch_win32.h"
#include "process/child_process_win32.h"
#include "process/launcher_pipes_win32.h"

namespace tarnwick::browser_launch {

namespace {

constexpr std::wstring_view CHROME_PIPE_PREFIX = L"\\\\.\\pipe\\chrome.nativeMessaging.";

// Chrome's two pipes, named after one random number: the host's input and output.
struct ChromePipes {
  std::wstring hex;
  ServerPipe in;
  ServerPipe out;
};

IoResult<ChromePipes> chrome_pipes() {
  std::wstring hex = random_hex();
  const std::wstring prefix(CHROME_PIPE_PREFIX);
  auto in = create_server(prefix + L"in." + hex, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, 0,
                          5000, false);
  if (!in) return std::unexpected(in.error());
  auto out = create_server(prefix + L"out." + hex, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0,
                           5000, false);
  if (!out) return std::unexpected(out.error());
  return ChromePipes{std::move(hex), std::move(*in), std::move(*out)};
}

// A pipe for the standard error that Chrome leaves on a console, so that it can be read.
IoResult<void> stderr_pipe(const std::wstring& hex, UniqueFileHandle& child, BrowserEnd& browser) {
  return pipe_with_child_client(std::wstring(CHROME_PIPE_PREFIX) + L"err." + hex, false, 4096, true,
                                false, child, browser);
}

// What Chrome holds once the host runs: the tracked process and the server ends of its pipes.
LaunchedHost chrome_host(StartMode mode, Started& started, ServerPipe& in, ServerPipe& out,
                         BrowserEnd stderr_end) {
  LaunchedHost host;
  host.mode = mode;
  host.process = std::move(started.process);
  host.process_id = started.process_id;
  host.stdin_end = BrowserEnd{std::move(in.handle), true};
  host.stdout_end = BrowserEnd{std::move(out.handle), true};
  host.stderr_end = std::move(stderr_end);
  return host;
}

// cmd.exe opens the pipes before it starts the host; a cmd.exe that ends first, or never opens
// them, failed to start it. One that opened both and then found no host may have ended before
// this thread saw the connections, whose events can then still be on their way: after its end
// they get a moment more.
IoResult<void> wait_for_cmd_to_connect(OverlappedIo& in_connect, OverlappedIo& out_connect,
                                       HANDLE cmd, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds SETTLE_AFTER_END{2'000};
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool in_connected = false;
  bool out_connected = false;
  bool cmd_ended = false;
  while (!in_connected || !out_connected) {
    std::vector<HANDLE> waits;
    if (!in_connected) waits.push_back(in_connect.event());
    if (!out_connected) waits.push_back(out_connect.event());
    const auto connections = waits.size();
    if (!cmd_ended) waits.push_back(cmd);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                                 FALSE, wait_milliseconds(left));
    if (!cmd_ended && woken == WAIT_OBJECT_0 + connections) {
      cmd_ended = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + SETTLE_AFTER_END);
      continue;
    }
    if (woken == WAIT_FAILED) return std::unexpected(last_os_error());
    if (woken == WAIT_TIMEOUT) {
      return std::unexpected(
          IoError::custom(cmd_ended ? ErrorKind::NotConnected : ErrorKind::TimedOut,
                          cmd_ended ? "cmd.exe ended before it opened the pipes"
                                    : "cmd.exe did not open the pipes in time"));
    }
    const HANDLE event = waits[woken - WAIT_OBJECT_0];
    const bool in = event == in_connect.event();
    if (auto connected = (in ? in_connect : out_connect).result(); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    (in ? in_connected : out_connected) = true;
  }
  return {};
}

}  // namespace

IoResult<LaunchedHost> launch_like_chrome(const HostLaunch& launch) {
  auto pipes = chrome_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  auto& [hex, in, out] = *pipes;

  OverlappedIo in_connect(in.handle.get());
  OverlappedIo out_connect(out.handle.get());
  if (auto begun = in_connect.connect(); !begun) return std::unexpected(begun.error());
  if (auto begun = out_connect.connect(); !begun) return std::unexpected(begun.error());

  // /s: cmd.exe drops the first and the last quote, which keeps the quotes around the path.
  const std::wstring comspec = command_interpreter(launch);
  std::wstring command_line = quote_argument(comspec) + L" /d /s /c \"\"" + launch.host_path +
                              L"\"" + joined_arguments(launch.arguments) + L"\" < " + in.name +
                              L" > " + out.name;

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
    if (auto made = stderr_pipe(hex, child_stderr, stderr_end); !made) {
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

  if (auto connected = wait_for_cmd_to_connect(in_connect, out_connect, started->process.get(),
                                               launch.connect_limit);
      !connected) {
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), 5'000);
    return std::unexpected(std::move(connected.error()));
  }
  return chrome_host(StartMode::chrome_cmd, *started, in, out, std::move(stderr_end));
}

IoResult<LaunchedHost> launch_like_chrome_directly(const HostLaunch& launch) {
  auto pipes = chrome_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  auto& [hex, in, out] = *pipes;

  // The host's ends as Chrome opens them: the one right each needs, not shared, synchronous,
  // inheritable.
  auto child_stdin =
      open_client(in.name, FILE_READ_DATA | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL, true);
  if (!child_stdin) return std::unexpected(child_stdin.error());
  auto child_stdout =
      open_client(out.name, FILE_WRITE_DATA | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL, true);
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
    if (auto made = stderr_pipe(hex, child_stderr, stderr_end); !made) {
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

  return chrome_host(StartMode::chrome_direct, *started, in, out, std::move(stderr_end));
}

}  // namespace tarnwick::browser_launch
