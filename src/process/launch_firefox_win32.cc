// Firefox's way of starting a host: the host itself, suspended in a job object, with
// synchronous byte pipes of Firefox's naming.
#include "base/handle_io_win32.h"
#include "process/browser_launch_win32.h"
#include "process/child_process_win32.h"
#include "process/launcher_pipes_win32.h"

namespace tarnwick::browser_launch {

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
  host.mode = StartMode::firefox;
  host.process = std::move(started->process);
  host.process_id = started->process_id;
  host.job = std::move(job);
  host.stdin_end = std::move(pipes.stdin_end);
  host.stdout_end = std::move(pipes.stdout_end);
  host.stderr_end = std::move(pipes.stderr_end);
  return host;
}

}  // namespace tarnwick::browser_launch
