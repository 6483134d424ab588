#pragma once

// Starting and stopping the host exactly as each browser does on Windows, for the registration
// program's check and for the process tests.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/handles_win32.h"
#include "base/io_error.h"
#include "process/browser_ends_win32.h"
#include "process/start_mode.h"

namespace tarnwick::browser_launch {

using namespace std::chrono_literals;

struct HostLaunch {
  // Absolute path of the host executable.
  std::wstring host_path;
  // The arguments after the program name: for Chrome the origin and --parent-window=N, for
  // Firefox the manifest path and the add-on ID. Quoted where they hold blanks or quotes.
  std::vector<std::wstring> arguments;
  // A block for CREATE_UNICODE_ENVIRONMENT; nullopt passes the caller's own environment. The
  // Chrome launch runs the COMSPEC it holds, else the caller's.
  std::optional<std::wstring> environment;
  // How long the Chrome launch waits for cmd.exe to open both pipes: long, since a first
  // start of cmd.exe on a busy machine can take seconds, and a cmd.exe that ends is seen at
  // once.
  std::chrono::milliseconds connect_limit = 60s;
  // Chrome leaves the standard error of cmd.exe and the host on cmd.exe's hidden console.
  // With this set, cmd.exe gets a pipe for it instead, its one difference from Chrome's
  // launch, so that the host's error lines can be read. The other launchers always capture it.
  bool capture_stderr = false;
};

// What the browser holds once the host runs.
struct LaunchedHost {
  StartMode mode = StartMode::overlapped;
  // The process the browser tracks and terminates: cmd.exe for Chrome's default way, the host
  // otherwise.
  UniqueKernelHandle process;
  DWORD process_id = 0;
  // Firefox's job object, which holds the host and everything it starts; invalid otherwise.
  UniqueKernelHandle job;
  BrowserEnd stdin_end;   // the browser writes the host's standard input here
  BrowserEnd stdout_end;  // and reads its standard output here
  // The host's standard error, where the browser captures it (Firefox, overlapped); for Chrome
  // only with HostLaunch::capture_stderr, and then cmd.exe writes there too.
  BrowserEnd stderr_end;
};

[[nodiscard]] IoResult<LaunchedHost> launch_like_chrome(const HostLaunch& launch);
[[nodiscard]] IoResult<LaunchedHost> launch_like_chrome_directly(const HostLaunch& launch);
[[nodiscard]] IoResult<LaunchedHost> launch_like_firefox(const HostLaunch& launch);
[[nodiscard]] IoResult<LaunchedHost> launch_with_overlapped_handles(const HostLaunch& launch);
// The launcher of `mode`: one of the four above.
[[nodiscard]] IoResult<LaunchedHost> launch(StartMode mode, const HostLaunch& launch);

struct Stopped {
  // The tracked process ended by itself within the grace time.
  bool ended_by_itself = false;
  // Its exit code: the host's for Firefox and the overlapped launcher, cmd.exe's (which passes
  // the host's on) for Chrome; the browser's termination code when it had to terminate.
  DWORD exit_code = 0;
};

// Stops as the launcher's browser does when the port closes, after the `grace` that the
// browser gives (the browser table knows it). Chrome closes both ends and terminates what it
// tracks (cmd.exe, or the host it started directly) with code 1 when it still runs after the
// grace. Firefox closes standard input and, after at most the grace, terminates the job with
// code 0x7F, whether or not the host has ended. The overlapped launcher stops as Chrome does.
// Every end still open is closed afterwards.
[[nodiscard]] IoResult<Stopped> stop_like_browser(LaunchedHost& host,
                                                  std::chrono::milliseconds grace);

}  // namespace tarnwick::browser_launch
