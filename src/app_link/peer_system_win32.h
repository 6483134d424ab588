#pragma once

#include <windows.h>

#include "app_link/peer_check.h"

namespace tarnwick {

// The peer check's calls on the real system (kernel32 and advapi32).
class Win32PeerSystem final : public PeerSystem {
 public:
  [[nodiscard]] OsResult<std::uint32_t> server_process_id(void* pipe) override;
  [[nodiscard]] void* current_process() override;
  [[nodiscard]] OsResult<void*> open_process(std::uint32_t process_id) override;
  [[nodiscard]] OsResult<void*> open_process_token(void* process) override;
  [[nodiscard]] std::uint32_t token_user_size(void* token) override;
  [[nodiscard]] OsResult<void> read_token_user(void* token, std::span<std::byte> buffer) override;
  [[nodiscard]] bool equal_user_sid(const std::byte* first_record,
                                    const std::byte* second_record) override;
  void close_handle(void* handle) override;
};

// verify_pipe_peer on the real system. `pipe` is borrowed.
[[nodiscard]] IoResult<void> verify_pipe_peer(HANDLE pipe);

// For a pipe server, before it reads from a newly connected client: succeeds when the client
// at the server end `pipe` runs under the same user as this process (GetNamedPipeClientProcessId,
// then verify_same_user). `pipe` is borrowed.
[[nodiscard]] IoResult<void> verify_pipe_client(PeerSystem& system, HANDLE pipe);
[[nodiscard]] IoResult<void> verify_pipe_client(HANDLE pipe);

}  // namespace tarnwick
