#pragma once

// Starting a program with anonymous pipes for its three standard streams and an exact command
// line, as a browser starts a native-messaging host: how the tests and the benchmark start the
// host and the programs they compare with it. The browsers' own ways are in
// browser_launch_win32.h.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick {

struct PipedStart {
  // Absolute path of the program; empty: the first word of the command line, searched for as
  // CreateProcessW does.
  std::wstring executable{};
  // The whole command line, program name included, as the program is to see it.
  std::wstring command_line{};
  // A block for CREATE_UNICODE_ENVIRONMENT (environment_block); nullopt passes ours.
  std::optional<std::wstring> environment{};
  // A stream the program gets no handle for: its standard handle is INVALID_HANDLE_VALUE, and
  // no pipe is made.
  bool without_stdin = false;
  bool without_stdout = false;
  bool without_stderr = false;
  // Each pipe's buffer size; 0 for the system's default.
  DWORD pipe_buffer_size = 0;
};

// The started program and this process's end of each of its pipes. Only the program holds its
// own ends, so that each end here sees the end of data when the program exits.
struct PipedChild {
  UniqueKernelHandle process;
  DWORD process_id = 0;
  // Just before the process was created: where a measure of its start-up begins.
  std::chrono::steady_clock::time_point created_at;
  UniqueFileHandle stdin_end;   // written here, read by the program; closing it ends its input
  UniqueFileHandle stdout_end;  // the program's standard output, read here
  UniqueFileHandle stderr_end;  // and its standard error
};

// CREATE_NO_WINDOW, the caller's current folder, every inheritable handle of the caller
// inherited (the program's pipe ends are the only ones this makes).
[[nodiscard]] IoResult<PipedChild> start_piped_child(const PipedStart& start);

// The exit code once `process` has ended, waiting at most `limit`; nullopt when it still runs.
[[nodiscard]] std::optional<DWORD> exit_code_within(HANDLE process,
                                                    std::chrono::milliseconds limit);

// Terminates `process` with `exit_code` when it still runs, and waits until it has gone, so
// that it no longer holds its pipes, its pipe connections or the CPU.
void terminate_if_running(HANDLE process, DWORD exit_code);

}  // namespace tarnwick
