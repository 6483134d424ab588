#pragma once

// Starting the host's process as the launchers do: its command line, the handles it inherits
// and nothing more, and its standard streams.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/handles_win32.h"
#include "base/io_error.h"
#include "process/browser_launch_win32.h"

namespace tarnwick::browser_launch {

// The argument as the command line carries it (base/command_line.h), in wide text.
[[nodiscard]] std::wstring quote_argument(const std::wstring& argument);

// Each argument quoted, each after a blank.
[[nodiscard]] std::wstring joined_arguments(const std::vector<std::wstring>& arguments);

// %COMSPEC% of the environment the launch gives, as a browser runs the COMSPEC of its own;
// else this process's, or cmd.exe in the system folder where that is not set either.
[[nodiscard]] std::wstring command_interpreter(const HostLaunch& launch);

// Only the handles listed reach the child, even when other threads of the caller make
// inheritable handles at the same time.
class HandleList {
 public:
  [[nodiscard]] static IoResult<HandleList> make(std::vector<HANDLE> handles);

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return state_->list(); }

 private:
  // On the heap, so that a move keeps the addresses the list holds.
  struct State {
    std::vector<HANDLE> handles;
    std::unique_ptr<char[]> storage;
    bool initialized = false;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const {
      return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    }
    ~State() {
      if (initialized) ::DeleteProcThreadAttributeList(list());
    }
  };

  HandleList() : state_(std::make_unique<State>()) {}

  std::unique_ptr<State> state_;
};

struct Started {
  UniqueKernelHandle process;
  UniqueKernelHandle thread;
  DWORD process_id = 0;
};

// CreateProcessW in the host's folder, with the launch's environment.
[[nodiscard]] IoResult<Started> create_process(const std::wstring& application,
                                               std::wstring command_line, const HostLaunch& launch,
                                               DWORD flags, STARTUPINFOEXW& startup, bool inherit);

// The host's ends of its three standard streams, inheritable, and the browser's ends.
struct StreamPipes {
  UniqueFileHandle child_stdin;
  UniqueFileHandle child_stdout;
  UniqueFileHandle child_stderr;
  BrowserEnd stdin_end;
  BrowserEnd stdout_end;
  BrowserEnd stderr_end;
};

// Starts the host itself, as Firefox and direct launchers do, with the child's ends of `pipes`
// as its standard handles and no other handle inherited. The child's ends are closed here once
// the host holds them, so that the browser's ends see the host's end of data.
[[nodiscard]] IoResult<Started> start_with_pipes(const HostLaunch& launch, StreamPipes& pipes,
                                                 DWORD flags);

}  // namespace tarnwick::browser_launch
