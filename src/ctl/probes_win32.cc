#include "ctl/probes_win32.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

#include "app_link/app_connection_win32.h"
#include "app_link/peer_system_win32.h"
#include "app_link/pipe_name_win32.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/wide_text_win32.h"
#include "process/browser_launch_win32.h"
#include "process/process_win32.h"
#include "wire/frame.h"

namespace tarnwick {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A first start on a busy machine, or under a virus scanner, can take seconds: the probe measures
// the host's end only once it has answered, as a browser's two seconds start only once its port
// closes.
constexpr auto ANSWER_LIMIT = 60s;
// How long the host may take to end after its input ended before it counts as hanging.
constexpr auto END_LIMIT = 15s;
// Standard error is kept up to this size for the report.
constexpr std::size_t MAX_STDERR_BYTES = 4096;
constexpr std::string_view PROBE_MESSAGE = R"({"t":"tarnwick_nmh_ctl check"})";

std::uint32_t milliseconds_since(Clock::time_point start) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The host's first reply, read as a browser reads it: one frame of at most MAX_FRAME_LEN
// bytes, refused on its length alone when it announces more.
void read_reply(const browser_launch::BrowserEnd& output, Clock::time_point deadline,
                HostRun& run) {
  browser_launch::EndSource source(output, deadline);
  FrameBody reply;
  std::uint32_t announced = 0;
  auto read = read_frame(source, reply, &announced);
  if (read && *read == FrameRead::body) {
    run.answered = true;
    run.reply = std::string(reply.view());
  } else if (!read && announced > MAX_FRAME_LEN) {
    run.too_large_reply = announced;
  }
}

}  // namespace

IoResult<HostRun> Win32Probes::start_host(const HostStart& start) {
  browser_launch::HostLaunch launch;
  launch.host_path = to_wide(start.host_path);
  for (const std::string& argument : start.arguments) launch.arguments.push_back(to_wide(argument));
  // A pipe name that nobody serves: the probe's message must reach no application.
  std::map<std::wstring, std::optional<std::wstring>> changes{
      {L"TARNWICK_IPC_DIR", L"tarnwick_nmh_ctl-probe-" + std::to_wstring(::GetCurrentProcessId())}};
  // The browser runs the COMSPEC of its own environment, which may not be this prompt's.
  if (!start.command_interpreter.empty()) {
    changes.insert_or_assign(L"COMSPEC", to_wide(start.command_interpreter));
  }
  launch.environment = environment_block(changes);
  // The probe reads standard error, which the browser leaves on a hidden console or gives none.
  launch.capture_stderr = true;
  const auto started_at = Clock::now();
  auto host = browser_launch::launch(start.mode, launch);
  if (!host) return std::unexpected(std::move(host.error()));

  HostRun run;
  browser_launch::EndSink input(host->stdin_end);
  if (write_frame(input, PROBE_MESSAGE)) {
    read_reply(host->stdout_end, started_at + ANSWER_LIMIT, run);
    if (run.answered) run.answer_ms = milliseconds_since(started_at);
  }

  // End of input: the browser closed the port.
  browser_launch::close_end(host->stdin_end);
  const auto input_ended = Clock::now();
  const auto deadline = input_ended + END_LIMIT;
  std::array<char, 1024> buffer{};
  // Standard error ends when the host (and cmd.exe) have gone.
  while (host->stderr_end.handle) {
    auto got = browser_launch::read_some(host->stderr_end, buffer, left_until(deadline));
    if (!got || *got == 0) break;
    if (run.standard_error.size() < MAX_STDERR_BYTES)
      run.standard_error.append(buffer.data(), *got);
  }
  run.ended =
      ::WaitForSingleObject(host->process.get(),
                            static_cast<DWORD>(left_until(deadline).count())) == WAIT_OBJECT_0;
  run.end_ms = milliseconds_since(input_ended);
  auto stopped = browser_launch::stop_like_browser(*host, 0ms);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  run.exit_code = stopped->exit_code;
  return run;
}

std::string Win32Probes::app_pipe_name() {
  return to_utf8(pipe_name());
}

IoResult<std::optional<std::string>> Win32Probes::environment_variable(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      // Set, and empty.
      if (code == ERROR_SUCCESS) return std::string();
      return std::unexpected(IoError::from_os(code));
    }
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // the size it needs, its NUL included
  }
}

IoResult<void> Win32Probes::check_pipe(std::string_view path) {
  // Opened as the host opens the application's pipe.
  HANDLE raw = ::CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  const UniqueFileHandle pipe(raw);
  // Closed on return, with nothing written: the application sees a client that went away.
  return verify_pipe_peer(pipe.get());
}

IoResult<std::vector<std::string>> Win32Probes::served_pipes() {
  constexpr std::wstring_view PIPES = L"\\\\.\\pipe\\";
  constexpr std::wstring_view OURS = L"tarnwick-nmh-";
  WIN32_FIND_DATAW found{};
  HANDLE raw = ::FindFirstFileW((std::wstring(PIPES) + L"*").c_str(), &found);
  if (raw == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return std::unexpected(last_os_error());
  }
  const UniqueFindHandle search(raw);
  std::vector<std::string> served;
  do {
    const std::wstring_view name = found.cFileName;
    if (name.size() >= OURS.size() &&
        std::ranges::equal(name.substr(0, OURS.size()), OURS, [](wchar_t a, wchar_t b) {
          return (a >= L'A' && a <= L'Z' ? a - L'A' + L'a' : a) == b;
        })) {
      served.push_back(to_utf8(std::wstring(PIPES) + std::wstring(name)));
    }
  } while (::FindNextFileW(search.get(), &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::unexpected(last_os_error());
  return served;
}

}  // namespace tarnwick
