#pragma once

// Starting and stopping the host exactly as each browser does on Windows, for the registration
// program's check and for the process tests.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick::browser_launch {

using namespace std::chrono_literals;

enum class Launcher : std::uint8_t {
  // %COMSPEC% /d /s /c with both standard streams redirected by cmd.exe to two overlapped
  // named pipes that the browser serves; cmd.exe runs in a hidden console of its own. Chrome's
  // and Edge's default.
  chrome,
  // The host itself, as Chrome and Edge start an .exe host by policy (or Edge by its own
  // choice): the client ends of the same two pipes as its standard input and output, opened
  // with only the right each needs, passed in a handle list; no standard error; a hidden
  // console of its own.
  chrome_direct,
  // The host itself, suspended in a job object, with synchronous byte pipes: standard input a
  // pipe server end, standard output and error client ends; CREATE_NO_WINDOW.
  firefox,
  // The host itself with overlapped pipe ends for its three standard streams, as other
  // launchers hand them over.
  overlapped,
};

[[nodiscard]] std::string_view launcher_name(Launcher launcher);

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

// The browser's end of one of the host's standard streams.
struct BrowserEnd {
  UniqueFileHandle handle;
  // Opened with FILE_FLAG_OVERLAPPED: every read and write on it needs an OVERLAPPED.
  bool overlapped = false;
};

// What the browser holds once the host runs.
struct LaunchedHost {
  Launcher launcher = Launcher::overlapped;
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
// One of the four above.
[[nodiscard]] IoResult<LaunchedHost> launch(Launcher launcher, const HostLaunch& launch);

// Writes every byte, whatever the end's mode; an end closed by the host is an error.
[[nodiscard]] IoResult<void> write_all(const BrowserEnd& end, std::span<const char> bytes);

// Reads what is there, at least one byte, waiting at most `limit`, or until `wake` (an event,
// optional) is set. 0 means the host closed its end; a time-out is ErrorKind::TimedOut, a wake
// ErrorKind::Interrupted, and nothing is lost by either.
[[nodiscard]] IoResult<std::size_t> read_some(const BrowserEnd& end, std::span<char> buffer,
                                              std::chrono::milliseconds limit,
                                              HANDLE wake = nullptr);

// Closes an end, whatever its mode; does nothing when it is closed already.
void close_end(BrowserEnd& end);

struct Stopped {
  // The tracked process ended by itself within the grace time.
  bool ended_by_itself = false;
  // Its exit code: the host's for Firefox and the overlapped launcher, cmd.exe's (which passes
  // the host's on) for Chrome; the browser's termination code when it had to terminate.
  DWORD exit_code = 0;
};

// Stops as the launcher's browser does when the port closes. Chrome closes both ends and
// terminates what it tracks (cmd.exe, or the host it started directly) with code 1 when it
// still runs after `grace` (2 s in Chrome). Firefox
// closes standard input and, after at most `grace` (3 s in Firefox), terminates the job with
// code 0x7F, whether or not the host has ended. The overlapped launcher stops as Chrome does.
// Every end still open is closed afterwards.
[[nodiscard]] IoResult<Stopped> stop_like_browser(LaunchedHost& host,
                                                  std::chrono::milliseconds grace);

// The grace time each browser gives.
[[nodiscard]] std::chrono::milliseconds browser_grace(Launcher launcher);

}  // namespace tarnwick::browser_launch
