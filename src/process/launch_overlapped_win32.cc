// The host itself with overlapped ends of three named pipes, as launchers other than the
// browsers hand them over.
#include "process/browser_launch_win32.h"
#include "process/child_process_win32.h"
#include "process/launcher_pipes_win32.h"

namespace tarnwick::browser_launch {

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
  host.mode = StartMode::overlapped;
  host.process = std::move(started->process);
  host.process_id = started->process_id;
  host.stdin_end = std::move(pipes.stdin_end);
  host.stdout_end = std::move(pipes.stdout_end);
  host.stderr_end = std::move(pipes.stderr_end);
  return host;
}

}  // namespace tarnwick::browser_launch
