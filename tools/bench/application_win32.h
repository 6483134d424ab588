#pragma once

// The application side of every path: the stand-in application's serving library, run inside
// the benchmark on a pipe of each run's own, and the client that talks to its pipe directly.

#include <memory>
#include <string>
#include <string_view>

#include "app_stub/app_stub.h"
#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick::bench {

// The caller that every path greets the application as.
inline constexpr std::wstring_view ORIGIN = L"chrome-extension://benchmark/";

// A TARNWICK_IPC_DIR that no other run or phase uses.
[[nodiscard]] std::wstring ipc_name(std::string_view phase, int trial, std::string_view what);

// This process's environment with TARNWICK_IPC_DIR set to `name`, as a block for CreateProcessW.
[[nodiscard]] std::wstring environment_with_ipc_dir(std::wstring_view name);

// The stand-in on the pipe of `name`, echoing and keeping no request.
[[nodiscard]] IoResult<std::unique_ptr<app_stub::AppStub>> serve(std::wstring_view name);

// The client of the application's pipe itself: opened and greeted as the host does it.
[[nodiscard]] IoResult<UniqueFileHandle> open_directly(const app_stub::AppStub& stub);

}  // namespace tarnwick::bench
