#include "ctl/probes_win32.h"

#include <array>
#include <chrono>

#include "app_link/app_connection_win32.h"
#include "app_link/peer_system_win32.h"
#include "app_link/pipe_name_win32.h"
#include "ctl/browser_launch_win32.h"
#include "ctl/text_win32.h"

namespace tarnwick {

namespace {

using namespace std::chrono_literals;

// How long the host may take to end after its input ended, before it counts as hanging; the
// browsers' own grace time comes on top.
constexpr auto END_LIMIT = 5s;
// Standard error is kept up to this size for the report.
constexpr std::size_t MAX_STDERR_BYTES = 4096;

// The error with the step it came from, as one message.
std::unexpected<IoError> at_step(std::string_view step, const IoError& error) {
  std::string text(step);
  text += ": ";
  if (const auto code = error.os_code()) {
    text += system_error(*code).message();
  } else {
    text += error.message().empty() ? error_kind_name(error.kind()) : error.message();
  }
  return std::unexpected(IoError::custom(error.kind(), std::move(text)));
}

}  // namespace

IoResult<HostRun> Win32Probes::start_host(const HostStart& start) {
  browser_launch::HostLaunch launch;
  launch.host_path = to_wide(start.host_path);
  if (start.family == Family::chromium) {
    // A service worker's port has no window: Chrome passes 0 then.
    launch.arguments = {to_wide(start.caller), L"--parent-window=0"};
    // Chrome leaves standard error on cmd.exe's hidden console; the probe needs to read it.
    launch.capture_stderr = true;
  } else {
    launch.arguments = {to_wide(start.manifest_path), to_wide(start.caller)};
  }
  const auto launcher = start.family == Family::chromium ? browser_launch::Launcher::chrome
                                                         : browser_launch::Launcher::firefox;
  auto host = browser_launch::launch(launcher, launch);
  if (!host) return at_step("starting it", host.error());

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
  if (!stopped) return at_step("stopping it", stopped.error());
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

}  // namespace tarnwick
