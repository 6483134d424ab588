/*
 * Runs the greeting and the forwarding of a request against a fake pipe that holds the app's
 * answer in advance and records what is written. Besides results and errors, the tests check how
 * many bytes were consumed and how the output was split into writes, since reading too far would
 * eat into the next frame.
 */
#include "app_link/exchange.h"

#include <gtest/gtest.h>

#include "support/fake_streams.h"

namespace tarnwick {
namespace {

using testing::FakePipe;
using testing::frame_bytes;
using testing::hex;

const IoError UNEXPECTED_HELLO = IoError::custom(ErrorKind::InvalidData, "unexpected hello reply");

TEST(Greeting, SendsTheHelloAsLengthThenBody) {
  FakePipe pipe(frame_bytes(R"({"t":"ok"})"));
  ASSERT_TRUE(greet_app(pipe, "chrome-extension://abc/").has_value());
  ASSERT_EQ(pipe.out.writes().size(), 2u);
  // The hello body has 52 characters, which is 0x34, sent low byte first.
  EXPECT_EQ(hex(pipe.out.writes()[0]), "34 00 00 00");
  EXPECT_EQ(pipe.out.writes()[1], R"({"caller":"chrome-extension://abc/","t":"nmh_hello"})");
  EXPECT_EQ(pipe.in.consumed(), frame_bytes(R"({"t":"ok"})").size()) << "nothing is read ahead";
}

TEST(Greeting, RefusalsGiveTheirErrors) {
  struct Case {
    std::string incoming;
    std::optional<IoError> error;  // nullopt: any InvalidData from the JSON reader
  };
  // Literals with NUL bytes need the explicit length, or the string would stop at the first NUL.
  // The bytes 01 00 10 00 decode to 0x100001 = 1048577, one more than MAX_FRAME_LEN. The last row
  // promises 10 body bytes and delivers 4.
  const Case cases[] = {
      {"", UNEXPECTED_HELLO},
      {std::string("\x01\x00", 2), UNEXPECTED_HELLO},
      {frame_bytes(R"({"t":"no"})"), UNEXPECTED_HELLO},
      {frame_bytes(R"(["t","ok"])"), UNEXPECTED_HELLO},
      {frame_bytes(""), std::nullopt},
      {frame_bytes("not json"), std::nullopt},
      {std::string("\x01\x00\x10\x00", 4),
       IoError::custom(ErrorKind::InvalidData, "frame too large")},
      {std::string("\x0a\x00\x00\x00", 4) + "{\"t\"",
       IoError::fixed(ErrorKind::UnexpectedEof, "failed to fill whole buffer")},
  };
  for (const auto& c : cases) {
    FakePipe pipe(c.incoming);
    auto greeted = greet_app(pipe, "");
    ASSERT_FALSE(greeted.has_value()) << hex(c.incoming);
    if (c.error) {
      EXPECT_EQ(greeted.error(), *c.error) << hex(c.incoming);
    } else {
      EXPECT_EQ(greeted.error().kind(), ErrorKind::InvalidData) << hex(c.incoming);
      // Both refusals are InvalidData, so only the message shows that the JSON reader, not the
      // check of the reply, refused the body.
      EXPECT_NE(greeted.error().message(), "unexpected hello reply") << hex(c.incoming);
    }
  }
}

TEST(Greeting, WriteFailurePassesUnchanged) {
  FakePipe pipe(frame_bytes(R"({"t":"ok"})"));
  pipe.out.script({IoError::from_os(232)});
  EXPECT_EQ(greet_app(pipe, ""), std::unexpected(IoError::from_os(232)));
  // A failed write ends the greeting before the reply is read, although one is waiting.
  EXPECT_EQ(pipe.in.reads(), 0u);
}

TEST(Forward, RelaysOneReplyUnchanged) {
  FakePipe pipe(frame_bytes("reply one") + frame_bytes("reply two"), 3);
  FrameBody reply;
  ASSERT_TRUE(forward_frame(pipe, "request", reply).has_value());
  EXPECT_EQ(reply.view(), "reply one");
  EXPECT_EQ(pipe.out.data(), frame_bytes("request"));
  ASSERT_TRUE(forward_frame(pipe, "next", reply).has_value());
  EXPECT_EQ(reply.view(), "reply two") << "a surplus frame answers the next request";
}

TEST(Forward, EmptyRequestAndEmptyReply) {
  FakePipe pipe(frame_bytes(""));
  FrameBody reply;
  // Old contents make sure that an empty reply really resets the body and is not just left
  // untouched.
  reply.assign("stale");
  ASSERT_TRUE(forward_frame(pipe, "", reply).has_value());
  EXPECT_TRUE(reply.empty());
  ASSERT_EQ(pipe.out.writes().size(), 1u) << "an empty body makes no second write";
  EXPECT_EQ(hex(pipe.out.writes()[0]), "00 00 00 00");
}

TEST(Forward, FailuresOfTheReply) {
  struct Case {
    std::string incoming;
    IoError error;
    std::size_t consumed;
  };
  // Here a stream that ends before the length has an error of its own, unlike in the greeting. The
  // oversized frame is refused after its 4 length bytes, leaving "body" unread; the cut one uses 4
  // + 2 = 6 bytes of the 9 it announced.
  const Case cases[] = {
      {"", IoError::custom(ErrorKind::UnexpectedEof, "app closed the connection"), 0},
      {std::string("\x01\x00\x10\x00", 4) + "body",
       IoError::custom(ErrorKind::InvalidData, "frame too large"), 4},
      {std::string("\x05\x00\x00\x00", 4) + "ab",
       IoError::fixed(ErrorKind::UnexpectedEof, "failed to fill whole buffer"), 6},
  };
  for (const auto& c : cases) {
    FakePipe pipe(c.incoming);
    FrameBody reply;
    EXPECT_EQ(forward_frame(pipe, "x", reply), std::unexpected(c.error)) << hex(c.incoming);
    EXPECT_EQ(pipe.in.consumed(), c.consumed) << hex(c.incoming);
  }
}

}  // namespace
}  // namespace tarnwick
