/*
 * Checks a buffering layer between the frame writer and a recording sink: small frames should be
 * gathered into one write, large bodies should go past the buffer, and drain failures should
 * surface from write_frame. The inner sink can be scripted to accept few bytes or to fail.
 */
#include "wire/buffered_sink.h"

#include <gtest/gtest.h>

#include "support/fake_streams.h"
#include "wire/frame.h"

namespace tarnwick {
namespace {

using testing::FakeSink;
using testing::frame_bytes;

// The 4 length bytes and 10 body bytes fit in the 64-byte buffer, so nothing needs to go out
// before the flush.
TEST(BufferedSink, SmallFrameReachesTheSinkInOneWriteAtFlush) {
  FakeSink inner;
  BufferedSink sink(inner, 64);
  ASSERT_TRUE(write_frame(sink, "{\"t\":\"ok\"}").has_value());
  ASSERT_EQ(inner.writes().size(), 1u);
  EXPECT_EQ(inner.data(), frame_bytes("{\"t\":\"ok\"}"));
  EXPECT_EQ(inner.flushes(), 1);
}

TEST(BufferedSink, LargeBodyBypassesTheBufferAfterTheLength) {
  FakeSink inner;
  BufferedSink sink(inner, 64);
  const std::string body(1000, 'b');
  ASSERT_TRUE(write_frame(sink, body).has_value());
  ASSERT_EQ(inner.writes().size(), 2u);
  EXPECT_EQ(inner.writes()[0].size(), 4u);
  EXPECT_EQ(inner.writes()[1], body);
}

// The frame has 12 bytes and the scripted writes take 3, 1 and 5, so the drain must go on for the
// last 3.
TEST(BufferedSink, PartialDrainsLoseNothing) {
  FakeSink inner;
  inner.script({std::size_t{3}, std::size_t{1}, std::size_t{5}});
  BufferedSink sink(inner, 64);
  ASSERT_TRUE(write_frame(sink, "abcdefgh").has_value());
  EXPECT_EQ(inner.data(), frame_bytes("abcdefgh"));
}

TEST(BufferedSink, FlushThatAcceptsNothingIsWriteZero) {
  FakeSink inner;
  inner.script({std::size_t{0}});
  BufferedSink sink(inner, 64);
  // The 7 bytes fit in the buffer, so the failure first shows at the flush, with the buffer's own
  // message.
  EXPECT_EQ(write_frame(sink, "abc"),
            std::unexpected(IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_BUFFERED_DATA)));
}

TEST(BufferedSink, SystemErrorOnFlushPassesUnchanged) {
  FakeSink inner;
  inner.script({IoError::from_os(232)});
  BufferedSink sink(inner, 64);
  EXPECT_EQ(write_frame(sink, "abc"), std::unexpected(IoError::from_os(232)));
}

}  // namespace
}  // namespace tarnwick
