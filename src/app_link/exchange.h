#pragma once

#include <string_view>

#include "base/byte_stream.h"
#include "wire/frame.h"

namespace tarnwick {

// Sends the greeting for `origin` and waits for the one reply frame; success means the
// application accepted the connection.
[[nodiscard]] IoResult<void> greet_app(ByteStream& pipe, std::string_view origin);

// Sends `request` as one frame and reads the one reply frame into `reply`.
[[nodiscard]] IoResult<void> forward_frame(ByteStream& pipe, std::string_view request,
                                           FrameBody& reply);

}  // namespace tarnwick
