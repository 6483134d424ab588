#include "process/piped_child_win32.h"

#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"

namespace tarnwick {

namespace {

// Terminating is not immediate; a process that takes longer than this is left to the system.
constexpr DWORD TERMINATION_WAIT_MS = 20'000;

struct Pipe {
  UniqueFileHandle program_end;  // inheritable
  UniqueFileHandle own_end;
};

IoResult<Pipe> make_pipe(bool program_reads, DWORD buffer_size) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, buffer_size)) {
    return std::unexpected(last_os_error());
  }
  UniqueFileHandle reads(read_end);
  UniqueFileHandle writes(write_end);
  Pipe pipe = program_reads ? Pipe{std::move(reads), std::move(writes)}
                            : Pipe{std::move(writes), std::move(reads)};
  if (!::SetHandleInformation(pipe.own_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(last_os_error());
  }
  return pipe;
}

// No pipe for a stream the program goes without.
IoResult<Pipe> maybe_pipe(bool without, bool program_reads, DWORD buffer_size) {
  if (without) return Pipe{};
  return make_pipe(program_reads, buffer_size);
}

}  // namespace

IoResult<PipedChild> start_piped_child(const PipedStart& start) {
  auto input = maybe_pipe(start.without_stdin, true, start.pipe_buffer_size);
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = maybe_pipe(start.without_stdout, false, start.pipe_buffer_size);
  if (!output) return std::unexpected(std::move(output.error()));
  auto errors = maybe_pipe(start.without_stderr, false, start.pipe_buffer_size);
  if (!errors) return std::unexpected(std::move(errors.error()));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input->program_end.get();
  startup.hStdOutput = output->program_end.get();
  startup.hStdError = errors->program_end.get();
  std::wstring command_line = start.command_line;
  std::wstring environment = start.environment.value_or(std::wstring());
  const DWORD flags =
      CREATE_NO_WINDOW | (start.environment ? CREATE_UNICODE_ENVIRONMENT : DWORD{0});
  PipedChild child;
  PROCESS_INFORMATION info{};
  child.created_at = std::chrono::steady_clock::now();
  if (!::CreateProcessW(start.executable.empty() ? nullptr : start.executable.c_str(),
                        command_line.data(), nullptr, nullptr, TRUE, flags,
                        start.environment ? environment.data() : nullptr, nullptr, &startup,
                        &info)) {
    return std::unexpected(last_os_error());
  }
  const UniqueKernelHandle thread(info.hThread);
  child.process = UniqueKernelHandle(info.hProcess);
  child.process_id = info.dwProcessId;
  child.stdin_end = std::move(input->own_end);
  child.stdout_end = std::move(output->own_end);
  child.stderr_end = std::move(errors->own_end);
  return child;
}

std::optional<DWORD> exit_code_within(HANDLE process, std::chrono::milliseconds limit) {
  if (::WaitForSingleObject(process, wait_milliseconds(limit)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::nullopt;
  return code;
}

void terminate_if_running(HANDLE process, DWORD exit_code) {
  if (process == nullptr || ::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return;
  ::TerminateProcess(process, exit_code);
  ::WaitForSingleObject(process, TERMINATION_WAIT_MS);
}

}  // namespace tarnwick
