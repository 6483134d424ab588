/*
 * Sets up both ends of a benchmarked pipe: serve starts a stub on it, and open_directly connects
 * to that stub and completes the greeting. A child process finds the same pipe through a bare
 * name, which environment_with_ipc_dir passes on unchanged while serve puts PIPE_PREFIX in front,
 * so both must be given the same string.
 */
#include "bench/application_win32.h"

#include <windows.h>

#include "app_link/pipe_name.h"
#include "base/handle_io_win32.h"
#include "base/wide_text_win32.h"
#include "process/process_win32.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick::bench {

// In process 4120, phase `relay`, trial 3 and what `host` give `bench_4120_relay3_host`.
std::wstring ipc_name(std::string_view phase, int trial, std::string_view what) {
  return to_wide("bench_" + std::to_string(::GetCurrentProcessId()) + "_" + std::string(phase) +
                 std::to_string(trial) + "_" + std::string(what));
}

std::wstring environment_with_ipc_dir(std::wstring_view name) {
  return environment_block({{to_wide(IPC_DIR_VARIABLE), std::wstring(name)}});
}

IoResult<std::unique_ptr<app_stub::AppStub>> serve(std::wstring_view name) {
  app_stub::Options options;
  options.pipe_path = to_wide(PIPE_PREFIX) + std::wstring(name);
  options.keep_requests = false;
  auto stub = std::make_unique<app_stub::AppStub>(std::move(options));
  if (auto started = stub->start(); !started) return std::unexpected(std::move(started.error()));
  return stub;
}

IoResult<UniqueFileHandle> open_directly(const app_stub::AppStub& stub) {
  UniqueFileHandle pipe(::CreateFileW(stub.pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return std::unexpected(last_os_error());
  HandleStream stream(pipe.get());
  if (auto sent = write_frame(stream, hello_request(to_utf8(ORIGIN))); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  FrameBody reply;
  auto answer = read_frame(stream, reply);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // read_frame reports this end as a value, not as an error, so it becomes one here. The content
  // of a reply that does arrive is not looked at.
  if (*answer == FrameRead::end_of_stream) {
    return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof,
                                           "the application closed the pipe before its greeting "
                                           "reply"));
  }
  return pipe;
}

}  // namespace tarnwick::bench
