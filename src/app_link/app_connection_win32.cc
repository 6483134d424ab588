#include "app_link/app_connection_win32.h"

#include <string>

#include "app_link/exchange.h"
#include "app_link/peer_system_win32.h"
#include "app_link/pipe_name_win32.h"
#include "base/handle_io_win32.h"

namespace tarnwick {

IoResult<UniqueFileHandle> open_app_pipe() {
  const std::wstring path = pipe_name();
  // Synchronous, not shared, not inheritable; the pipe keeps the client defaults (byte mode,
  // blocking).
  HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_os(::GetLastError()));
  return UniqueFileHandle(raw);
}

IoResult<AppConnection> connect_app(std::string_view origin) {
  auto pipe = open_app_pipe();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  // Nothing may be written before the server is known to run as this user.
  if (auto same_user = verify_pipe_peer(pipe->get()); !same_user) {
    return std::unexpected(std::move(same_user.error()));
  }
  HandleStream stream(pipe->get());
  if (auto greeted = greet_app(stream, origin); !greeted) {
    return std::unexpected(std::move(greeted.error()));
  }
  return AppConnection(std::move(*pipe));
}

IoResult<void> forward(AppConnection& connection, std::string_view request, FrameBody& reply) {
  HandleStream stream(connection.pipe());
  return forward_frame(stream, request, reply);
}

}  // namespace tarnwick
