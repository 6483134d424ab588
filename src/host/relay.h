#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick {

// The application link as the relay loop uses it: `connect` opens, checks and greets a new
// connection for the caller origin; `forward` sends one request over it and fills `reply`
// with the one reply frame.
template <class Link>
concept AppLink = requires(Link& link, typename Link::Connection& connection,
                           std::string_view origin, std::string_view request, FrameBody& reply) {
  { link.connect(origin) } -> std::same_as<IoResult<typename Link::Connection>>;
  { link.forward(connection, request, reply) } -> std::same_as<IoResult<void>>;
};

// Answers every frame from `input` with exactly one frame on `output`: the application's
// reply, or the prepared unavailable reply whenever the application cannot serve the frame.
// Errors of the link are dropped; errors of `input` and `output` end the loop. End of input
// at a frame boundary is success.
template <AppLink Link>
[[nodiscard]] IoResult<void> relay_frames(ByteSource& input, ByteSink& output,
                                          std::string_view origin, Link& link) {
  const std::string prepared_reply = unavailable_reply();
  FrameBody request;
  FrameBody reply;
  // Declared last so that it is closed first when the loop ends.
  std::optional<typename Link::Connection> connection;

  while (true) {
    auto read = read_frame(input, request);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == FrameRead::end_of_stream) return {};

    std::string_view answer = prepared_reply;
    if (!connection) {
      if (auto opened = link.connect(origin)) connection.emplace(std::move(*opened));
    }
    if (connection) {
      if (link.forward(*connection, request.view(), reply)) {
        answer = reply.view();
      } else {
        connection.reset();  // never used again; the next frame connects anew
      }
    }
    if (auto written = write_frame(output, answer); !written) return written;
  }
}

}  // namespace tarnwick
