#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/io_error.h"

namespace tarnwick {

// A Win32 result: the value, or the code GetLastError gave right after the failing call.
template <class T>
using OsResult = std::expected<T, std::uint32_t>;

// The system calls of the peer check, one member per call, so that tests can replace each.
// Handles are the raw HANDLE values.
class PeerSystem {
 public:
  virtual ~PeerSystem() = default;

  // GetNamedPipeServerProcessId.
  [[nodiscard]] virtual OsResult<std::uint32_t> server_process_id(void* pipe) = 0;
  // GetCurrentProcess: a pseudo handle, never to be closed.
  [[nodiscard]] virtual void* current_process() = 0;
  // OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION, not inheritable.
  [[nodiscard]] virtual OsResult<void*> open_process(std::uint32_t process_id) = 0;
  // OpenProcessToken with TOKEN_QUERY.
  [[nodiscard]] virtual OsResult<void*> open_process_token(void* process) = 0;
  // GetTokenInformation(TokenUser) without a buffer: the length it reports. The call itself
  // fails by design, so only that length counts.
  [[nodiscard]] virtual std::uint32_t token_user_size(void* token) = 0;
  // GetTokenInformation(TokenUser) into `buffer`, which may be empty.
  [[nodiscard]] virtual OsResult<void> read_token_user(void* token,
                                                       std::span<std::byte> buffer) = 0;
  // EqualSid on the User.Sid of two TOKEN_USER records, in this order.
  [[nodiscard]] virtual bool equal_user_sid(const std::byte* first_record,
                                            const std::byte* second_record) = 0;
  // CloseHandle.
  virtual void close_handle(void* handle) = 0;
};

// The TokenUser bytes of one token. They hold the SID that User.Sid points to, so the record
// must outlive every use of that pointer. new std::byte[] aligns them for TOKEN_USER.
struct UserRecord {
  std::unique_ptr<std::byte[]> bytes;
  std::uint32_t size = 0;
};

// The user record of a process handle with PROCESS_QUERY_LIMITED_INFORMATION access, or of
// the current-process pseudo handle. The process handle is only borrowed.
[[nodiscard]] IoResult<UserRecord> token_user(PeerSystem& system, void* process);

// Succeeds when the process serving `pipe` runs under the same user as this process. Only the
// user SIDs are compared. The pipe is borrowed: nothing is written to it and it stays open.
[[nodiscard]] IoResult<void> verify_pipe_peer(PeerSystem& system, void* pipe);

// Succeeds when process `process_id` runs under the same user as this process: the steps of
// verify_pipe_peer once the pipe has named its peer. A server checks its clients with it.
[[nodiscard]] IoResult<void> verify_same_user(PeerSystem& system, std::uint32_t process_id);

// Whether the error is the check's refusal of a peer of another user, rather than a failure to
// find out: the one error of its own that it makes, PermissionDenied with a message.
[[nodiscard]] bool is_other_user_refusal(const IoError& error);

}  // namespace tarnwick
