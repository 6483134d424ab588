#pragma once

#include <string_view>

#include "base/handles_win32.h"
#include "wire/frame.h"

namespace tarnwick {

// The client end of the application's pipe, after its server passed the identity check and
// accepted the greeting. Destroying it closes the pipe.
class AppConnection {
 public:
  explicit AppConnection(UniqueFileHandle pipe) : pipe_(std::move(pipe)) {}

  [[nodiscard]] HANDLE pipe() const { return pipe_.get(); }

 private:
  UniqueFileHandle pipe_;
};

// Opens the application's pipe for this user once, with no wait for a busy instance, and
// nothing else: no check, no greeting.
[[nodiscard]] IoResult<UniqueFileHandle> open_app_pipe();

// Opens the pipe once (no wait for a busy instance), checks its server's user and greets.
// On failure nothing stays open.
[[nodiscard]] IoResult<AppConnection> connect_app(std::string_view origin);

// Sends one request and reads the one reply into `reply`.
[[nodiscard]] IoResult<void> forward(AppConnection& connection, std::string_view request,
                                     FrameBody& reply);

// The real application link for the relay loop.
struct PipeAppLink {
  using Connection = AppConnection;
  [[nodiscard]] IoResult<AppConnection> connect(std::string_view origin) const {
    return connect_app(origin);
  }
  [[nodiscard]] IoResult<void> forward(AppConnection& connection, std::string_view request,
                                       FrameBody& reply) const {
    return tarnwick::forward(connection, request, reply);
  }
};

}  // namespace tarnwick
