/*
 * Pins down the frame format from both sides: a four-byte little-endian length, then the body. The
 * read tests feed prepared bytes and errors through a FakeSource and check the outcome, the body
 * and how much was consumed. The write tests check the writes and flushes that a FakeSink
 * recorded. The length limit, early ends of data, and interrupted or partial transfers have tests
 * of their own.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include "support/fake_streams.h"

namespace tarnwick {
namespace {

using testing::FakeSink;
using testing::FakeSource;
using testing::frame_bytes;
using testing::hex;

IoError frame_too_large() {
  return IoError::custom(ErrorKind::InvalidData, std::string(MSG_FRAME_TOO_LARGE));
}
IoError fill_whole_buffer() {
  return IoError::fixed(ErrorKind::UnexpectedEof, MSG_FILL_WHOLE_BUFFER);
}

TEST(ReadFrame, ReadsConsecutiveFramesInAnyChunking) {
  // The empty frame in the middle must count as a body, not as the end, and the last body shows
  // that line feeds do not delimit anything.
  const std::string stream = frame_bytes("{\"a\":1}") + frame_bytes("") + frame_bytes("\n\n");
  // The stream is 11 + 4 + 6 = 21 bytes long, so chunks of 1 and 3 cut the four-byte length
  // fields, while 4096 cuts nothing.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    FakeSource source(stream, chunk);
    FrameBody body;
    std::vector<std::string> bodies;
    IoResult<FrameRead> outcome;
    while ((outcome = read_frame(source, body)) && *outcome == FrameRead::body) {
      bodies.emplace_back(body.view());
    }
    ASSERT_TRUE(outcome.has_value()) << "chunk " << chunk;
    EXPECT_EQ(bodies, (std::vector<std::string>{"{\"a\":1}", "", "\n\n"})) << "chunk " << chunk;
  }
}

TEST(ReadFrame, EndInsideLengthFieldIsEndOfStream) {
  // The explicit sizes keep the zero bytes, at which a string made from a bare literal would stop.
  for (std::string partial : {std::string(), std::string("\x05"), std::string("\x05\x00", 2),
                              std::string("\x05\x00\x00", 3)}) {
    FakeSource source(partial);
    FrameBody body;
    auto outcome = read_frame(source, body);
    ASSERT_TRUE(outcome.has_value()) << hex(partial);
    EXPECT_EQ(*outcome, FrameRead::end_of_stream) << hex(partial);
  }
}

TEST(ReadFrame, LengthLimitIsInclusiveAndTestedBeforeTheBody) {
  {
    FakeSource source(frame_bytes(std::string(MAX_FRAME_LEN, 'x')));
    FrameBody body;
    ASSERT_EQ(read_frame(source, body), FrameRead::body);
    EXPECT_EQ(body.size(), MAX_FRAME_LEN);
  }
  {
    // Little-endian 01 00 10 00 is 0x00100001 = 1,048,577, one more than the limit.
    FakeSource source(std::string("\x01\x00\x10\x00", 4) + "body bytes");
    FrameBody body;
    std::uint32_t announced = 0;
    EXPECT_EQ(read_frame(source, body, &announced), std::unexpected(frame_too_large()));
    EXPECT_EQ(source.consumed(), 4u) << "no body byte may be consumed";
    EXPECT_EQ(announced, MAX_FRAME_LEN + 1) << "the refusal can say what was announced";
  }
  {
    FakeSource source("\xff\xff\xff\xff");
    FrameBody body;
    std::uint32_t announced = 0;
    EXPECT_EQ(read_frame(source, body, &announced), std::unexpected(frame_too_large()));
    EXPECT_EQ(announced, 0xFFFF'FFFFu);
  }
}

TEST(ReadFrame, EndInsideBodyIsAnError) {
  // Five bytes are announced and three arrive. Unlike an end inside the length field, this loses
  // part of a message, so it must not look like a normal end.
  FakeSource source(std::string("\x05\x00\x00\x00", 4) + "abc");
  FrameBody body;
  EXPECT_EQ(read_frame(source, body), std::unexpected(fill_whole_buffer()));
}

TEST(ReadFrame, InterruptedReadsAreRepeatedAndOtherErrorsPassUnchanged) {
  FakeSource interrupted(frame_bytes("hi"), 1);
  interrupted.fail_next(IoError::of_kind(ErrorKind::Interrupted));
  interrupted.fail_next(IoError::of_kind(ErrorKind::Interrupted));
  FrameBody body;
  ASSERT_EQ(read_frame(interrupted, body), FrameRead::body);
  EXPECT_EQ(body.view(), "hi");

  FakeSource failing(frame_bytes("hi"));
  failing.fail_next(IoError::from_os(5));
  EXPECT_EQ(read_frame(failing, body), std::unexpected(IoError::from_os(5)));
}

TEST(FrameBody, StorageGrowsToTheLargestLengthOnly) {
  FrameBody body;
  body.assign("abcdef");
  const char* storage = body.view().data();
  body.assign("xy");
  EXPECT_EQ(body.view(), "xy");
  EXPECT_EQ(body.view().data(), storage) << "a smaller frame reuses the storage";
}

TEST(WriteFrame, LengthAndBodyAreSeparateWritesThenFlush) {
  FakeSink sink;
  // This body is 34 bytes long, hence the 0x22 in the first length byte.
  const std::string body = "{\"code\":\"unavailable\",\"t\":\"error\"}";
  ASSERT_TRUE(write_frame(sink, body).has_value());
  ASSERT_EQ(sink.writes().size(), 2u);
  EXPECT_EQ(hex(sink.writes()[0]), "22 00 00 00");
  EXPECT_EQ(sink.writes()[1], body);
  EXPECT_EQ(sink.flushes(), 1);
}

TEST(WriteFrame, EmptyBodyMakesOneWrite) {
  FakeSink sink;
  ASSERT_TRUE(write_frame(sink, std::string_view{}).has_value());
  ASSERT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(hex(sink.writes()[0]), "00 00 00 00");
}

TEST(WriteFrame, OversizedBodyWritesNothing) {
  FakeSink sink;
  const std::string body(MAX_FRAME_LEN + 1, 'x');
  EXPECT_EQ(write_frame(sink, body), std::unexpected(frame_too_large()));
  EXPECT_TRUE(sink.writes().empty());
  EXPECT_EQ(sink.flushes(), 0);
}

TEST(WriteFrame, PartialAndInterruptedWritesContinueWithTheRest) {
  FakeSink sink;
  // The frame is 4 + 5 = 9 bytes, and the first write takes just one byte of the length field. The
  // collected bytes must still equal the whole frame, with nothing lost or repeated.
  sink.script(
      {std::size_t{1}, IoError::of_kind(ErrorKind::Interrupted), std::size_t{2}, std::size_t{3}});
  ASSERT_TRUE(write_frame(sink, "hello").has_value());
  EXPECT_EQ(sink.data(), frame_bytes("hello"));
}

TEST(WriteFrame, ZeroByteWriteIsWriteZero) {
  FakeSink sink;
  // A sink that accepts nothing and reports no error would otherwise keep the writer looping.
  sink.script({std::size_t{0}});
  EXPECT_EQ(write_frame(sink, "x"),
            std::unexpected(IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_WHOLE_BUFFER)));
  EXPECT_EQ(sink.flushes(), 0);
}

}  // namespace
}  // namespace tarnwick
