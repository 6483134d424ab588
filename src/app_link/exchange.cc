/*
 * Speaks the client's half of the pipe dialogue in strict turns, one frame out and one frame back,
 * with greet_app run once before forward_frame since the first reply read is taken as the answer
 * to the greeting.
 */
#include "app_link/exchange.h"

#include <nlohmann/json.hpp>

#include "wire/messages.h"

namespace tarnwick {

namespace {

IoError unexpected_hello_reply() {
  return IoError::custom(ErrorKind::InvalidData, std::string(MSG_UNEXPECTED_HELLO_REPLY));
}

}  // namespace

IoResult<void> greet_app(ByteStream& pipe, std::string_view origin) {
  {
    // The inner scope frees the greeting text before the wait for the reply.
    const std::string greeting = hello_request(origin);
    if (auto sent = write_frame(pipe, greeting); !sent) return sent;
  }
  FrameBody body;
  auto read = read_frame(pipe, body);
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read == FrameRead::end_of_stream) return std::unexpected(unexpected_hello_reply());
  auto reply = parse_json(body.view());
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!hello_accepted(*reply)) return std::unexpected(unexpected_hello_reply());
  return {};
}

IoResult<void> forward_frame(ByteStream& pipe, std::string_view request, FrameBody& reply) {
  if (auto sent = write_frame(pipe, request); !sent) return sent;
  auto read = read_frame(pipe, reply);
  if (!read) return std::unexpected(std::move(read.error()));
  // An end of stream is a successful read_frame result, so without this test the caller would be
  // told a reply had arrived.
  if (*read == FrameRead::end_of_stream) {
    return std::unexpected(IoError::custom(ErrorKind::UnexpectedEof, std::string(MSG_APP_CLOSED)));
  }
  return {};
}

}  // namespace tarnwick
