/*
 * Runs relay_frames entirely in memory: framed requests come from a FakeSource, replies collect in
 * a FakeSink, and a scripted link takes the place of the application. A test fills the link's
 * outcome queues before the call, and the link records connects, forwards and closes while the
 * loop runs. Afterwards the test compares the bytes written with the steps taken to produce them.
 * Connections report to their link when destroyed, so the link has to outlive them.
 */
#include "host/relay.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_streams.h"

namespace tarnwick {
namespace {

using testing::FakeSink;
using testing::FakeSource;
using testing::frame_bytes;

const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";

// A scripted application link: each connect and forward takes the next scripted outcome
// (true = success); forward answers with "re:" and the request.
class ScriptedLink {
 public:
  struct Connection {
    int id;
    ScriptedLink* owner;
    Connection(int id, ScriptedLink* owner) : id(id), owner(owner) {}
    // A moved-from connection gets id 0, which the destructor skips. Without that, passing one
    // connection through a result would record several closes.
    Connection(Connection&& other) noexcept : id(std::exchange(other.id, 0)), owner(other.owner) {}
    // Without assignment, an open connection cannot be overwritten silently; it has to be
    // destroyed, which records its close.
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
      if (id != 0) owner->closed.push_back(id);
    }
  };

  IoResult<Connection> connect(std::string_view origin) {
    // Recorded before the outcome is known, so failed attempts count too, whereas connection ids
    // are given out on success only and start at 1.
    origins.emplace_back(origin);
    if (take(connect_outcomes)) return Connection(++connections, this);
    return std::unexpected(IoError::from_os(2));
  }

  IoResult<void> forward(Connection& connection, std::string_view request, FrameBody& reply) {
    // Noted before the outcome is taken, so a frame that failed and was sent again would appear
    // twice.
    forwarded.push_back({connection.id, std::string(request)});
    if (!take(forward_outcomes)) {
      return std::unexpected(
          IoError::custom(ErrorKind::UnexpectedEof, "app closed the connection"));
    }
    reply.assign("re:" + std::string(request));
    return {};
  }

  std::deque<bool> connect_outcomes;
  std::deque<bool> forward_outcomes;
  std::vector<std::string> origins;
  std::vector<std::pair<int, std::string>> forwarded;
  std::vector<int> closed;
  int connections = 0;

 private:
  static bool take(std::deque<bool>& outcomes) {
    // An exhausted script means success, so a test needs to list outcomes only up to its last
    // failure.
    if (outcomes.empty()) return true;
    const bool next = outcomes.front();
    outcomes.pop_front();
    return next;
  }
};

static_assert(AppLink<ScriptedLink>);

std::string frames(std::initializer_list<std::string_view> bodies) {
  std::string out;
  for (auto body : bodies) out += frame_bytes(body);
  return out;
}

TEST(RelayLoop, FollowsTheConnectionStateTable) {
  ScriptedLink link;
  // frame 1: connect fails; 2: connect ok, forward ok; 3: forward ok on the same connection;
  // 4: forward fails; 5: connect ok, forward fails at once; 6: connect ok, forward ok.
  link.connect_outcomes = {false, true, true, true};
  // Frame 1 never gets as far as forwarding, so these five outcomes belong to frames 2 to 6. The
  // four connect outcomes go to frames 1, 2, 5 and 6, as 3 and 4 reuse connection 1.
  link.forward_outcomes = {true, true, false, false, true};
  FakeSource input(frames({"1", "2", "3", "4", "5", "6"}));
  FakeSink output;

  ASSERT_TRUE(relay_frames(input, output, "chrome-extension://abc/", link).has_value());

  EXPECT_EQ(output.data(), frames({UNAVAILABLE, "re:2", "re:3", UNAVAILABLE, UNAVAILABLE, "re:6"}));
  EXPECT_EQ(link.origins, std::vector<std::string>(4, "chrome-extension://abc/"));
  const std::vector<std::pair<int, std::string>> forwarded = {
      {1, "2"}, {1, "3"}, {1, "4"}, {2, "5"}, {3, "6"}};
  EXPECT_EQ(link.forwarded, forwarded) << "no frame may be sent twice";
  EXPECT_EQ(link.closed, (std::vector<int>{1, 2, 3})) << "the last connection closes at the end";
  EXPECT_EQ(output.flushes(), 6) << "one flush per reply";
}

TEST(RelayLoop, EndOfInputWithoutFramesConnectsNothing) {
  // The second input ends after 2 of the 4 length bytes, which counts as a normal end of input.
  // The explicit size keeps the zero byte in the string.
  for (std::string input_bytes : {std::string(), frames({"a"}) + std::string("\x02\x00", 2)}) {
    ScriptedLink link;
    FakeSource input(input_bytes);
    FakeSink output;
    ASSERT_TRUE(relay_frames(input, output, "", link).has_value());
    EXPECT_EQ(link.origins.size(), input_bytes.empty() ? 0u : 1u);
    EXPECT_EQ(output.data(), input_bytes.empty() ? "" : frames({"re:a"}));
  }
}

TEST(RelayLoop, FatalInputErrorsEndTheLoopWithoutAReply) {
  struct Case {
    std::string input;
    IoError error;
  };
  // The lengths are little-endian. The first announces 0x100001, or 1,048,577 bytes, one above the
  // limit, and is refused without a body. The second announces 20 bytes, but only 10 follow.
  const Case cases[] = {
      {frames({"ok"}) + std::string("\x01\x00\x10\x00", 4),
       IoError::custom(ErrorKind::InvalidData, "frame too large")},
      {frames({"ok"}) + std::string("\x14\x00\x00\x00", 4) + "0123456789",
       IoError::fixed(ErrorKind::UnexpectedEof, "failed to fill whole buffer")},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    FakeSource input(c.input);
    FakeSink output;
    EXPECT_EQ(relay_frames(input, output, "", link), std::unexpected(c.error));
    EXPECT_EQ(output.data(), frames({"re:ok"})) << "only the complete frame is answered";
    EXPECT_EQ(link.closed, std::vector<int>{1});
  }
}

TEST(RelayLoop, OutputFailureEndsTheLoop) {
  ScriptedLink link;
  link.connect_outcomes = {false};
  FakeSource input(frames({"a", "b"}));
  FakeSink output;
  output.script({IoError::from_os(232)});
  EXPECT_EQ(relay_frames(input, output, "", link), std::unexpected(IoError::from_os(232)));
  // The failed connect leaves no connection behind, so handling "b" would need another attempt and
  // raise the count to 2.
  EXPECT_EQ(link.origins.size(), 1u) << "the second frame is never read";
}

TEST(RelayLoop, EmptyAndMaximalFramesAreRelayed) {
  ScriptedLink link;
  const std::string largest(MAX_FRAME_LEN - 3, 'x');  // "re:" brings the reply to the limit
  FakeSource input(frames({"", largest}));
  FakeSink output;
  ASSERT_TRUE(relay_frames(input, output, "", link).has_value());
  EXPECT_EQ(output.data(), frames({"re:", "re:" + largest}));
}

}  // namespace
}  // namespace tarnwick
