#include "ctl/probes_win32.h"

#include <array>
#include <chrono>

#include "app_link/app_connection_win32.h"
#include "app_link/peer_system_win32.h"
#include "app_link/pipe_name_win32.h"
#include "base/system_message_win32.h"
#include "base/wide_text_win32.h"
#include "process/browser_launch_win32.h"

namespace tarnwick {

namespace {

using namespace std::chrono_literals;

// How long the host may take to end after its input ended, before it counts as hanging; the
// browsers' own grace time comes on top.
constexpr auto END_LIMIT = 5s;
// Standard error is kept up to this size for the report.
constexpr std::size_t MAX_STDERR_BYTES = 4096;

browser_launch::Launcher launcher_for(StartMode mode) {
  switch (mode) {
    case StartMode::chrome_cmd:
      return browser_launch::Launcher::chrome;
    case StartMode::firefox:
      break;
  }
  return browser_launch::Launcher::firefox;
}

}  // namespace

IoResult<HostRun> Win32Probes::start_host(const HostStart& start) {
  browser_launch::HostLaunch launch;
  launch.host_path = to_wide(start.host_path);
  for (const std::string& argument : start.arguments) launch.arguments.push_back(to_wide(argument));
  // Chrome leaves standard error on cmd.exe's hidden console; the probe needs to read it.
  launch.capture_stderr = true;
  const browser_launch::Launcher launcher = launcher_for(start.mode);
  auto host = browser_launch::launch(launcher, launch);
  if (!host) return std::unexpected(std::move(host.error()));

  // End of input at once: the browser closed the port before sending anything.
  browser_launch::close_end(host->stdin_end);

  HostRun run;
  const auto deadline = std::chrono::steady_clock::now() + END_LIMIT;
  std::array<char, 1024> buffer{};
  while (host->stderr_end.handle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto got = browser_launch::read_some(host->stderr_end, buffer, left);
    if (!got || *got == 0) break;
    if (run.standard_error.size() < MAX_STDERR_BYTES) {
      run.standard_error.append(buffer.data(), *got);
    }
  }
  auto stopped = browser_launch::stop_like_browser(*host, browser_launch::browser_grace(launcher));
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  run.ended = stopped->ended_by_itself;
  run.exit_code = stopped->exit_code;
  return run;
}

std::string Win32Probes::app_pipe_name() {
  return to_utf8(pipe_name());
}

IoResult<void> Win32Probes::check_app_pipe() {
  auto pipe = open_app_pipe();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  // Closed on return, with nothing written: the application sees a client that went away.
  return verify_pipe_peer(pipe->get());
}

std::string Win32Messages::os_message(std::uint32_t code) {
  return system_message(code);
}

}  // namespace tarnwick
