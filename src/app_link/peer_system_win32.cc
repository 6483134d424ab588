/*
 * Carries out the peer check's system calls on Win32 and offers the entry points that use them. A
 * pipe check first asks the pipe which process is at its other end, then leaves the comparison of
 * users to verify_same_user, which calls back through PeerSystem. Win32PeerSystem holds no state,
 * so a local one for each check is enough.
 */
#include "app_link/peer_system_win32.h"

namespace tarnwick {

namespace {

// Call this directly after the failing call, as a further API call may overwrite the thread's last
// error.
std::unexpected<std::uint32_t> last_error() {
  return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
}

// The record must have been filled by a successful read_token_user, because its User field is read
// without a check.
PSID user_sid(const std::byte* record) {
  return reinterpret_cast<const TOKEN_USER*>(record)->User.Sid;
}

}  // namespace

OsResult<std::uint32_t> Win32PeerSystem::server_process_id(void* pipe) {
  ULONG process_id = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &process_id)) return last_error();
  return process_id;
}

void* Win32PeerSystem::current_process() {
  return ::GetCurrentProcess();
}

OsResult<void*> Win32PeerSystem::open_process(std::uint32_t process_id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return last_error();
  return process;
}

OsResult<void*> Win32PeerSystem::open_process_token(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return last_error();
  return token;
}

std::uint32_t Win32PeerSystem::token_user_size(void* token) {
  DWORD length = 0;
  // The result is dropped because a null buffer makes the call fail even when it reports the
  // length. If no length is written, the initial 0 is returned.
  static_cast<void>(::GetTokenInformation(token, TokenUser, nullptr, 0, &length));
  return length;
}

OsResult<void> Win32PeerSystem::read_token_user(void* token, std::span<std::byte> buffer) {
  DWORD length = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &length)) {
    return last_error();
  }
  return {};
}

bool Win32PeerSystem::equal_user_sid(const std::byte* first_record,
                                     const std::byte* second_record) {
  return ::EqualSid(user_sid(first_record), user_sid(second_record)) != 0;
}

void Win32PeerSystem::close_handle(void* handle) {
  ::CloseHandle(handle);
}

IoResult<void> verify_pipe_peer(HANDLE pipe) {
  Win32PeerSystem system;
  return verify_pipe_peer(system, pipe);
}

IoResult<void> verify_pipe_client(PeerSystem& system, HANDLE pipe) {
  ULONG client_id = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &client_id)) {
    return std::unexpected(IoError::from_os(::GetLastError()));
  }
  return verify_same_user(system, client_id);
}

IoResult<void> verify_pipe_client(HANDLE pipe) {
  Win32PeerSystem system;
  return verify_pipe_client(system, pipe);
}

}  // namespace tarnwick
