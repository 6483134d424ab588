/*
 * Answers each request to launch, write to, read from or stop a host with an Unsupported error,
 * and touches none of its arguments. `launch` picks a launch function by the Launcher value, and
 * the error comes back as a result, not as an exception. Naming a launcher, releasing the handle
 * of an end and giving the grace time do work.
 */
#include "ctl/browser_launch_win32.h"

namespace tarnwick::browser_launch {

std::string_view launcher_name(Launcher launcher) {
  switch (launcher) {
    case Launcher::chrome:
      return "chrome";
    case Launcher::firefox:
      return "firefox";
    case Launcher::overlapped:
      return "overlapped";
  }
  return "?";
}

IoResult<LaunchedHost> launch_like_chrome(const HostLaunch&) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}
IoResult<LaunchedHost> launch_like_firefox(const HostLaunch&) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}
IoResult<LaunchedHost> launch_with_overlapped_handles(const HostLaunch&) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}
IoResult<LaunchedHost> launch(Launcher launcher, const HostLaunch& host) {
  switch (launcher) {
    case Launcher::chrome:
      return launch_like_chrome(host);
    case Launcher::firefox:
      return launch_like_firefox(host);
    case Launcher::overlapped:
      // Leaves the switch for the return below, which also serves a value that matches no case.
      break;
  }
  return launch_with_overlapped_handles(host);
}

IoResult<void> write_all(const BrowserEnd&, std::span<const char>) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}
IoResult<std::size_t> read_some(const BrowserEnd&, std::span<char>, std::chrono::milliseconds) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}
void close_end(BrowserEnd& end) {
  end.handle.reset();
}

IoResult<Stopped> stop_like_browser(LaunchedHost&, std::chrono::milliseconds) {
  return std::unexpected(IoError::of_kind(ErrorKind::Unsupported));
}

std::chrono::milliseconds browser_grace(Launcher launcher) {
  // Any launcher other than firefox gets 2 seconds, so a new one that needs longer has to be named
  // here.
  return launcher == Launcher::firefox ? 3s : 2s;
}

}  // namespace tarnwick::browser_launch
