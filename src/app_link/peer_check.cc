#include "app_link/peer_check.h"

#include <string>
#include <utility>

#include "base/unique_handle.h"

namespace tarnwick {

namespace {

// Process and token handles, invalid at null, closed through the seam that opened them.
struct SeamHandlePolicy {
  using Raw = void*;
  static Raw invalid() noexcept { return nullptr; }
  void close(Raw handle) const { system->close_handle(handle); }
  PeerSystem* system = nullptr;
};

using SeamHandle = UniqueHandle<SeamHandlePolicy>;

std::unexpected<IoError> os_error(std::uint32_t code) {
  return std::unexpected(IoError::from_os(code));
}

}  // namespace

IoResult<UserRecord> token_user(PeerSystem& system, void* process) {
  const OsResult<void*> opened = system.open_process_token(process);
  if (!opened) return os_error(opened.error());
  const SeamHandle token(*opened, SeamHandlePolicy{&system});

  UserRecord record;
  record.size = system.token_user_size(token.get());
  // With a reported size of 0 nothing is allocated; the read below then fails and says why.
  if (record.size != 0) record.bytes = std::make_unique_for_overwrite<std::byte[]>(record.size);
  const OsResult<void> read =
      system.read_token_user(token.get(), std::span(record.bytes.get(), record.size));
  if (!read) return os_error(read.error());
  return record;
}

IoResult<void> verify_pipe_peer(PeerSystem& system, void* pipe) {
  const OsResult<std::uint32_t> server_id = system.server_process_id(pipe);
  if (!server_id) return os_error(server_id.error());
  return verify_same_user(system, *server_id);
}

IoResult<void> verify_same_user(PeerSystem& system, std::uint32_t process_id) {
  IoResult<UserRecord> own = token_user(system, system.current_process());
  if (!own) return std::unexpected(std::move(own.error()));

  const OsResult<void*> opened = system.open_process(process_id);
  if (!opened) return os_error(opened.error());
  SeamHandle peer_process(*opened, SeamHandlePolicy{&system});
  IoResult<UserRecord> peer = token_user(system, peer_process.get());
  // Its token has been read; nothing else of the peer process is needed.
  peer_process.reset();
  if (!peer) return std::unexpected(std::move(peer.error()));

  if (!system.equal_user_sid(own->bytes.get(), peer->bytes.get())) {
    return std::unexpected(
        IoError::custom(ErrorKind::PermissionDenied, std::string(MSG_PEER_DIFFERENT_USER)));
  }
  return {};
}

bool is_other_user_refusal(const IoError& error) {
  return error.form() == IoError::Form::custom && error.kind() == ErrorKind::PermissionDenied;
}

}  // namespace tarnwick
