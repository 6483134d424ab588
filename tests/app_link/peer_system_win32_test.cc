#include "app_link/peer_system_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app_link/pipe_name.h"
#include "base/handles_win32.h"
#include "base/overlapped_io_win32.h"
#include "base/system_message_win32.h"
#include "process/piped_child_win32.h"
#include "process/process_win32.h"
#include "support/process_figures_win32.h"

namespace tarnwick {
namespace {

// Any wait of the test or its server longer than this is a hang, and fails.
constexpr DWORD TIMEOUT_MS = 10'000;
constexpr std::chrono::milliseconds TIMEOUT{TIMEOUT_MS};

constexpr std::string_view SERVE_PIPE_ARGUMENT = "--serve-pipe";

// Exit codes of the server process.
enum ServerExit : DWORD {
  SERVER_DONE = 0,
  SERVER_SETUP_FAILED = 10,
  SERVER_NOT_CONNECTED = 11,
  SERVER_GOT_BYTES = 12,
  SERVER_READ_FAILED = 13,
};

std::wstring widen(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::string describe(const IoResult<void>& result) {
  return result ? "success" : describe_error(result.error());
}

// The server side, in a process of its own: GetNamedPipeServerProcessId gives 0 under Wine
// when client and server share a process. It serves one client, expects no bytes from it,
// and ends when the client closes.
DWORD serve_pipe(const std::wstring& pipe_path, const std::wstring& ready_event) {
  const UniqueFileHandle pipe(::CreateNamedPipeW(pipe_path.c_str(),
                                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr));
  const UniqueKernelHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event.c_str()));
  if (!pipe || !ready) return SERVER_SETUP_FAILED;
  OverlappedIo io(pipe.get());

  // It listens before the client learns of the pipe: a client that opens and closes before a
  // slow server has begun to listen would leave it an ERROR_NO_DATA instead of a connection.
  if (!io.connect()) return SERVER_NOT_CONNECTED;
  if (!::SetEvent(ready.get())) return SERVER_SETUP_FAILED;
  if (!io.finish(TIMEOUT)) return SERVER_NOT_CONNECTED;

  char byte = 0;
  const IoResult<void> reading = io.read({&byte, 1});
  const IoResult<DWORD> read = reading ? io.finish(TIMEOUT) : std::unexpected(reading.error());
  if (read) return SERVER_GOT_BYTES;
  return is_end_of_data(read.error()) ? SERVER_DONE : SERVER_READ_FAILED;
}

// A server process of this executable; it is ended if the test leaves it running.
class PipeServer {
 public:
  PipeServer(const std::wstring& pipe_path, const std::wstring& ready_event) {
    auto child = start_piped_child({.executable = program_path(),
                                    .command_line = L"\"" + program_path() + L"\" " +
                                                    widen(SERVE_PIPE_ARGUMENT) + L" " + pipe_path +
                                                    L" " + ready_event,
                                    .without_stdin = true,
                                    .without_stdout = true,
                                    .without_stderr = true});
    if (child) process_ = std::move(child->process);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() { terminate_if_running(process_.get(), 1); }

  [[nodiscard]] HANDLE process() const { return process_.get(); }

  // The exit code, or STILL_ACTIVE when it has not ended within the time-out.
  [[nodiscard]] DWORD wait_for_exit() const {
    return exit_code_within(process_.get(), TIMEOUT).value_or(STILL_ACTIVE);
  }

 private:
  UniqueKernelHandle process_;
};

// Handles open in this process, or -1 when the table cannot be read.
long long own_handle_count() {
  return testing::handle_count(::GetCurrentProcessId()).value_or(-1);
}

TEST(VerifyPipePeer, AcceptsAServerOfThisUserAndClosesWhatItOpened) {
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
  const std::wstring pipe_path =
      std::wstring(PIPE_PREFIX.begin(), PIPE_PREFIX.end()) + L"peer-test-" + suffix;
  const std::wstring ready_event = L"tarnwick-nmh-peer-test-ready-" + suffix;
  const UniqueKernelHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_event.c_str()));
  ASSERT_TRUE(ready) << "CreateEventW failed with " << ::GetLastError();
  const PipeServer server(pipe_path, ready_event);
  ASSERT_NE(server.process(), nullptr) << "the server process did not start";
  const HANDLE ready_or_gone[] = {ready.get(), server.process()};
  ASSERT_EQ(::WaitForMultipleObjects(2, ready_or_gone, FALSE, TIMEOUT_MS), WAIT_OBJECT_0)
      << "the server did not create its pipe";

  UniqueFileHandle client(::CreateFileW(pipe_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << "CreateFileW failed with " << ::GetLastError();

  const long long handles_before = own_handle_count();
  const IoResult<void> result = verify_pipe_peer(client.get());
  const long long handles_after = own_handle_count();

  EXPECT_EQ(describe(result), "success");
  ASSERT_GT(handles_before, 0) << "the system handle table could not be read";
  EXPECT_EQ(handles_after, handles_before) << "the check left handles open";
  client.reset();
  EXPECT_EQ(server.wait_for_exit(), SERVER_DONE)
      << "the server should see no bytes and then the client's close";
}

TEST(VerifyPipePeer, HandleCountSeesAnExtraHandle) {
  // Without this the equal counts above could come from a table that never changes.
  const long long before = own_handle_count();
  const auto event = make_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(own_handle_count(), before + 1);
}

TEST(VerifyPipePeer, FailsWithTheSystemErrorOnAHandleThatIsNoPipe) {
  const auto event = make_event();
  ASSERT_TRUE(event);
  const IoResult<void> result = verify_pipe_peer(event->get());
  ASSERT_FALSE(result) << "an event passed the check";
  EXPECT_EQ(result.error().form(), IoError::Form::os) << describe(result);
  EXPECT_NE(result.error().os_code(), 0u) << describe(result);
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == tarnwick::SERVE_PIPE_ARGUMENT) {
    return static_cast<int>(
        tarnwick::serve_pipe(tarnwick::widen(argv[2]), tarnwick::widen(argv[3])));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
