// The real host between a browser-like harness and the stand-in application, which serves the
// pipe from this test process.
#include <gtest/gtest.h>

#include <string>

#include "app_stub/app_stub.h"
#include "support/fake_streams.h"
#include "support/host_process_win32.h"
#include "support/stand_in_relay_win32.h"

namespace tarnwick::testing {
namespace {

using app_stub::AppStub;
using app_stub::Greeting;
using app_stub::Reply;

// The tests compare replies byte for byte, so the key order and the absence of spaces count as
// much as the values.
const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";

// A stand-in application answering "re:" and the request, and a host started against it.
class Relay : public StandInRelay {
 public:
  // Both arguments go through static helpers because the base class is built before the rest of
  // this object. The options must be complete at that point, since the constructor body adds
  // nothing afterwards.
  explicit Relay(app_stub::Options options = {},
                 std::wstring command_line = L"tarnwick_nmh.exe chrome-extension://test/")
      : StandInRelay(with_command_line(std::move(command_line)), with_answer(std::move(options)),
                     L"relay") {}

 private:
  static HostProcess::Options with_command_line(std::wstring command_line) {
    HostProcess::Options host_options;
    host_options.command_line = std::move(command_line);
    return host_options;
  }
  // Fills in an answer only when the test gave none. The prefix tells the application's answer
  // from a plain echo, but it adds 3 bytes, so a test that sends a frame of the largest size has
  // to bring its own answer.
  static app_stub::Options with_answer(app_stub::Options options) {
    if (!options.answer) options.answer = [](std::string_view r) { return "re:" + std::string(r); };
    return options;
  }
};

TEST(RelayProcess, OneConnectionCarriesManyFramesInOrder) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  for (int i = 0; i < 5; ++i) {
    const std::string request = R"({"n":)" + std::to_string(i) + "}";
    EXPECT_EQ(relay.exchange(request), "re:" + request);
  }
  relay.host().close_stdin();
  EXPECT_EQ(relay.host().wait_exit(), 0u);
  EXPECT_EQ(relay.host().stderr_data(), "");

  ASSERT_TRUE(relay.app().wait_until(
      [](auto connections) { return !connections.empty() && connections[0].closed_by_client; },
      DEFAULT_WAIT));
  const auto connections = relay.app().connections();
  ASSERT_EQ(connections.size(), 1u) << "one greeting, one connection";
  EXPECT_EQ(connections[0].greeting, R"({"caller":"chrome-extension://test/","t":"nmh_hello"})");
  EXPECT_EQ(connections[0].requests.size(), 5u);
}

TEST(RelayProcess, GreetingCarriesTheOriginExactly) {
  struct Case {
    std::wstring command_line;
    std::string greeting;
  };
  // In turn: no argument; an origin followed by a switch; a quoted argument whose quote, backslash
  // and tab must come out JSON-escaped; characters beyond ASCII, which must arrive as UTF-8; a
  // .json path first, where the caller is the second argument; a path followed by a switch, where
  // the caller stays empty.
  const Case cases[] = {
      {L"tarnwick_nmh.exe", R"({"caller":"","t":"nmh_hello"})"},
      {L"tarnwick_nmh.exe chrome-extension://abc/ --parent-window=0",
       R"({"caller":"chrome-extension://abc/","t":"nmh_hello"})"},
      {L"tarnwick_nmh.exe \"chrome-extension://a\\\"b\\c\t/\"",
       "{\"caller\":\"chrome-extension://a\\\"b\\\\c\\t/\",\"t\":\"nmh_hello\"}"},
      {L"tarnwick_nmh.exe chrome-extension://zo\u00eb\U0001F600/",
       "{\"caller\":\"chrome-extension://zo\xC3\xAB\xF0\x9F\x98\x80/\",\"t\":\"nmh_hello\"}"},
      {L"tarnwick_nmh.exe \"C:\\Users\\a b\\com.tarnwick.nmh.json\" addon@tarnwick.example",
       R"({"caller":"addon@tarnwick.example","t":"nmh_hello"})"},
      {L"tarnwick_nmh.exe C:\\x.json --switch", R"({"caller":"","t":"nmh_hello"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    // The command line is fixed when the process starts, so each case needs a host of its own.
    Relay relay({}, c.command_line);
    ASSERT_TRUE(relay.ready());
    // The host connects when a frame needs it, so one exchange must pass before there is a
    // greeting to look at.
    EXPECT_EQ(relay.exchange("{}"), "re:{}");
    const auto connections = relay.app().connections();
    ASSERT_EQ(connections.size(), 1u);
    // Hex keeps control characters and UTF-8 bytes readable in a failure message, and the fallback
    // text turns a missing greeting into a plain mismatch.
    EXPECT_EQ(hex(connections[0].greeting.value_or("<none>")), hex(c.greeting));
  }
}

TEST(RelayProcess, RefusedGreetingAnswersUnavailableAndForwardsNothing) {
  const Greeting refusals[] = {Greeting::reply_not_json,  Greeting::reply_empty_frame,
                               Greeting::reply_array,     Greeting::reply_without_t,
                               Greeting::reply_wrong_t,   Greeting::close_after_reading,
                               Greeting::close_after_open};
  for (const Greeting refusal : refusals) {
    SCOPED_TRACE(static_cast<int>(refusal));
    app_stub::Options options;
    // Connections count from 1 here but from 0 in the list below, so key 1 is connections[0].
    // Connection 2 has no entry and is greeted normally, which lets the second exchange succeed.
    options.greeting_for_connection[1] = refusal;
    Relay relay(options);
    ASSERT_TRUE(relay.ready());
    EXPECT_EQ(relay.exchange("first"), UNAVAILABLE);
    EXPECT_EQ(relay.exchange("second"), "re:second") << "the next frame connects and greets anew";
    const auto connections = relay.app().connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].requests.empty()) << "a refused connection carries no request";
    EXPECT_EQ(relay.requests_seen(), std::vector<std::string>{"second"});
  }
}

TEST(RelayProcess, EmptyAndLargestFramesCrossBothWays) {
  app_stub::Options options;
  options.answer = [](std::string_view request) { return std::string(request); };
  // Requests count from 1: the empty frame is 1, the largest is 2, and the one asking for an empty
  // reply is 3.
  options.reply_for_request[3] = Reply::empty_frame;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  const std::string largest(1'048'576, 'L');
  EXPECT_EQ(relay.exchange(""), "");
  EXPECT_EQ(relay.exchange(largest), largest);
  EXPECT_EQ(relay.exchange("asks for an empty reply"), "");
  EXPECT_EQ(relay.exchange("still connected"), "still connected");
  EXPECT_EQ(relay.app().connections().size(), 1u);
}

TEST(RelayProcess, BrokenRepliesCloseTheConnectionAndAreNotRetried) {
  const Reply faults[] = {Reply::announce_too_large, Reply::close_inside_body};
  for (const Reply fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    app_stub::Options options;
    // The number counts requests across connections: "two" is the first request on the second
    // connection, yet it gets the normal answer.
    options.reply_for_request[1] = fault;
    Relay relay(options);
    ASSERT_TRUE(relay.ready());
    EXPECT_EQ(relay.exchange("one"), UNAVAILABLE);
    EXPECT_EQ(relay.exchange("two"), "re:two");
    EXPECT_EQ(relay.app().connections().size(), 2u);
    // The application had received "one" before its reply broke, so sending it again could carry
    // it out twice. Each request must show up once.
    EXPECT_EQ(relay.requests_seen(), (std::vector<std::string>{"one", "two"}));
  }
}

// "one" opens connection 1 and is answered before the restart. "two" goes to that dead connection
// and is given up, and "three" opens connection 2. A total of 2 connections therefore also shows
// that "two" did not reconnect.
TEST(RelayProcess, ApplicationRestartCostsExactlyOneFrame) {
  app_stub::Options options;
  options.reply_for_request[1] = Reply::answer_then_restart;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(relay.exchange("one"), "re:one");
  EXPECT_EQ(relay.exchange("two"), UNAVAILABLE) << "the stale connection fails";
  EXPECT_EQ(relay.exchange("three"), "re:three") << "the next frame reconnects";
  EXPECT_EQ(relay.requests_seen(), (std::vector<std::string>{"one", "three"}))
      << "the failed frame is not sent again";
  EXPECT_EQ(relay.app().connections().size(), 2u);
}

TEST(RelayProcess, StoppedApplicationAndRestart) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(relay.exchange("one"), "re:one");
  relay.app().stop();
  EXPECT_EQ(relay.exchange("two"), UNAVAILABLE);
  // The two failures differ: "two" meets the stale connection, while "three" has no connection
  // left and fails on opening the pipe.
  EXPECT_EQ(relay.exchange("three"), UNAVAILABLE) << "no pipe: each frame tries once and fails";
  ASSERT_TRUE(relay.app().restart().has_value());
  EXPECT_EQ(relay.exchange("four"), "re:four");
  EXPECT_EQ(relay.requests_seen(), (std::vector<std::string>{"one", "four"}));
}

TEST(RelayProcess, BusyPipeIsAnsweredAtOnce) {
  app_stub::Options options;
  options.hold_every_instance_busy = true;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  // Well below the wait that a host waiting for a free instance would need.
  EXPECT_EQ(relay.exchange("one", 5s), UNAVAILABLE);
  // The second frame shows that a failed open neither ends the host nor makes it start waiting.
  EXPECT_EQ(relay.exchange("two", 5s), UNAVAILABLE);
}

TEST(RelayProcess, SurplusReplyAnswersTheNextRequest) {
  app_stub::Options options;
  options.reply_for_request[1] = Reply::two_frames;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(relay.exchange("one"), "re:one");
  // Replies are matched to requests by position alone. The second copy of "re:one" is still in the
  // pipe when "two" is forwarded, so it is read as the reply to "two".
  EXPECT_EQ(relay.exchange("two"), "re:one") << "the host does not resynchronise";
}

TEST(RelayProcess, SlowReplyIsWaitedForAndHoldsTheNextRequest) {
  app_stub::Options options;
  options.reply_for_request[1] = Reply::after_delay;
  options.delay = 1500ms;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  relay.host().write_frame("slow");
  // Written before any reply is read, so "next" is already waiting while the host is held up by
  // "slow"; the replies must still come out in request order.
  relay.host().write_frame("next");
  EXPECT_EQ(relay.host().read_frame(), "re:slow");
  EXPECT_EQ(relay.host().read_frame(), "re:next");
  EXPECT_EQ(relay.requests_seen(), (std::vector<std::string>{"slow", "next"}));
}

TEST(RelayProcess, UnansweredRequestEndsWhenTheApplicationGoesAway) {
  app_stub::Options options;
  options.reply = Reply::never;
  Relay relay(options);
  ASSERT_TRUE(relay.ready());
  relay.host().write_frame("waits");
  EXPECT_EQ(relay.host().read_frame(1s), std::nullopt) << "no time limit on the reply";
  relay.host().close_stdin();
  EXPECT_EQ(relay.host().wait_exit(500ms), std::nullopt) << "standard input is not read meanwhile";
  // Breaks the pipe under the blocked read, the one thing that can release the host here. It then
  // reports the failure, finds standard input already closed and exits normally.
  relay.app().stop();
  EXPECT_EQ(relay.host().read_frame(), UNAVAILABLE);
  EXPECT_EQ(relay.host().wait_exit(), 0u);
}

}  // namespace
}  // namespace tarnwick::testing
