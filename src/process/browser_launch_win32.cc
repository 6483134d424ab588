#include "process/browser_launch_win32.h"

#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"

namespace tarnwick::browser_launch {

IoResult<LaunchedHost> launch(StartMode mode, const HostLaunch& host) {
  switch (mode) {
    case StartMode::chrome_cmd:
      return launch_like_chrome(host);
    case StartMode::chrome_direct:
      return launch_like_chrome_directly(host);
    case StartMode::firefox:
      return launch_like_firefox(host);
    case StartMode::overlapped:
      break;
  }
  return launch_with_overlapped_handles(host);
}

IoResult<Stopped> stop_like_browser(LaunchedHost& host, std::chrono::milliseconds grace) {
  close_end(host.stdin_end);
  if (host.mode != StartMode::firefox) close_end(host.stdout_end);

  Stopped stopped;
  const DWORD waited = ::WaitForSingleObject(host.process.get(), wait_milliseconds(grace));
  if (waited == WAIT_FAILED) return std::unexpected(last_os_error());
  stopped.ended_by_itself = waited == WAIT_OBJECT_0;
  if (host.mode == StartMode::firefox) {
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

}  // namespace tarnwick::browser_launch
