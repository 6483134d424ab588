#include "app_stub/app_stub.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_link/peer_system_win32.h"
#include "app_link/pipe_name.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/system_message_win32.h"
#include "base/utf16.h"
#include "process/browser_ends_win32.h"
#include "support/fake_streams.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick::app_stub {
namespace {

using namespace std::chrono_literals;
using testing::frame_bytes;
using testing::hex;

// Upper limit for waits that normally end early, so its length costs nothing in a passing run.
constexpr auto WAIT = 10s;
constexpr std::string_view ORIGIN = "chrome-extension://abc/";

std::wstring unique_pipe_path() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "_" + test->name();
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return std::wstring(PIPE_PREFIX.begin(), PIPE_PREFIX.end()) + L"app_stub_test_" +
         std::to_wstring(::GetCurrentProcessId()) + L"_" + std::wstring(name.begin(), name.end());
}

// Opens the pipe as the host does: once, synchronous, not shared.
std::expected<UniqueFileHandle, DWORD> open_pipe(const std::wstring& path) {
  UniqueFileHandle pipe(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  if (!pipe) return std::unexpected(::GetLastError());
  return pipe;
}

DWORD open_error(const std::wstring& path) {
  auto pipe = open_pipe(path);
  return pipe ? ERROR_SUCCESS : pipe.error();
}

// A client of the pipe as the host is one, except that a read gives up after WAIT, so a
// stand-in that neither answers nor closes fails the test instead of hanging it.
class Client final : public ByteSource {
 public:
  explicit Client(UniqueFileHandle pipe) : pipe_{std::move(pipe), false} {}

  IoResult<std::size_t> read(std::span<char> buffer) override {
    auto delivered = browser_launch::read_some(pipe_, buffer, WAIT);
    if (delivered) received_.append(buffer.data(), *delivered);
    return delivered;
  }

  [[nodiscard]] IoResult<void> send(std::string_view body) {
    HandleStream stream(pipe_.handle.get());
    return write_frame(stream, body);
  }

  // What one read_frame gives, as text: the frame, the end of stream or the error.
  [[nodiscard]] std::string receive() {
    FrameBody body;
    auto outcome = read_frame(*this, body);
    if (!outcome) return "error " + describe_error(outcome.error());
    // The end of the stream is a successful outcome of read_frame and not an error, so it needs a
    // text of its own.
    if (*outcome == FrameRead::end_of_stream) return "end of stream";
    return "frame \"" + std::string(body.view()) + "\"";
  }

  [[nodiscard]] DWORD available() const {
    DWORD available = 0;
    ::PeekNamedPipe(pipe_.handle.get(), nullptr, 0, nullptr, &available, nullptr);
    return available;
  }

  // Every byte read so far.
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  browser_launch::BrowserEnd pipe_;
  std::string received_;
};

// Must build exactly the text that Client::receive gives for a frame, since the tests compare the
// two as strings.
std::string frame_text(std::string_view body) {
  return "frame \"" + std::string(body) + "\"";
}

// The error is already text, so a test can stream it straight into its failure message.
std::expected<std::unique_ptr<Client>, std::string> open_client(const std::wstring& path) {
  auto pipe = open_pipe(path);
  if (!pipe) return std::unexpected("open failed with " + std::to_string(pipe.error()));
  return std::make_unique<Client>(std::move(*pipe));
}

// A client whose greeting the stand-in has accepted.
std::expected<std::unique_ptr<Client>, std::string> greeted_client(const std::wstring& path) {
  auto client = open_client(path);
  if (!client) return client;
  if (auto sent = (*client)->send(hello_request(ORIGIN)); !sent) {
    return std::unexpected("greeting not sent: " + describe_error(sent.error()));
  }
  // The reply has to be read here. Left in the pipe, it would be taken for the answer to the first
  // request.
  if (auto reply = (*client)->receive(); reply != frame_text(R"({"t":"ok"})")) {
    return std::unexpected("greeting reply: " + reply);
  }
  return client;
}

class AppStubTest : public ::testing::Test {
 protected:
  AppStub& serve(Options options = {}) {
    options.pipe_path = path;
    stub_.reset();  // the previous one first: both would serve the same path
    stub_ = std::make_unique<AppStub>(std::move(options));
    auto started = stub_->start();
    EXPECT_TRUE(started) << describe_error(started.error());
    return *stub_;
  }

  // Initialised while the fixture is constructed, when gtest already knows the running test.
  const std::wstring path = unique_pipe_path();
  std::unique_ptr<AppStub> stub_;
};

TEST_F(AppStubTest, GreetingBehavioursAndTheNextConnection) {
  struct Case {
    std::string_view name;
    Greeting greeting;
    std::string reply;  // what the client's read_frame gives
    bool reads_greeting;
    // What the client read for the reply, in hex, where the reply is cut short.
    std::optional<std::string> cut_bytes = std::nullopt;
    // After an accepted greeting: what read_frame gives for a request "ping".
    std::optional<std::string> then = std::nullopt;
  };
  const Case cases[] = {
      {"accept", Greeting::accept, frame_text(R"({"t":"ok"})"), true, std::nullopt,
       frame_text("ping")},
      {"reply_not_json", Greeting::reply_not_json, frame_text("not json"), true},
      {"reply_empty_frame", Greeting::reply_empty_frame, frame_text(""), true},
      {"reply_array", Greeting::reply_array, frame_text(R"(["t","ok"])"), true},
      {"reply_without_t", Greeting::reply_without_t, frame_text(R"({"v":"ok"})"), true},
      {"reply_wrong_t", Greeting::reply_wrong_t, frame_text(R"({"t":"OK"})"), true},
      {"close_after_reading", Greeting::close_after_reading, "end of stream", true},
      {"close_after_open", Greeting::close_after_open, "end of stream", false},
      {"close_inside_length", Greeting::close_inside_length, "end of stream", true, "0a 00"},
      {"close_inside_body", Greeting::close_inside_body,
       R"(error Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })", true,
       "0a 00 00 00 7b 22 74 22 3a"},
      {"accept_then_close", Greeting::accept_then_close, frame_text(R"({"t":"ok"})"), true,
       std::nullopt, "end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppStub& stub = serve({.greeting_for_connection = {{1, c.greeting}}});
    {
      auto client = open_client(path);
      ASSERT_TRUE(client) << client.error();
      // After close_after_open the write may already meet a closed pipe; the read tells.
      (void)(*client)->send(hello_request(ORIGIN));
      const std::string reply = (*client)->receive();
      EXPECT_EQ(reply, c.reply);
      if (c.cut_bytes) {
        EXPECT_EQ(hex((*client)->received()), *c.cut_bytes);
      }
      if (reply.starts_with("frame ")) {
        const std::string body = reply.substr(7, reply.size() - 8);
        auto parsed = parse_json(body);
        EXPECT_EQ(parsed && hello_accepted(*parsed),
                  c.greeting == Greeting::accept || c.greeting == Greeting::accept_then_close)
            << "the host's rule on " << body;
      }
      if (c.then) {
        // After accept_then_close the write may already meet a closed pipe; the read tells.
        (void)(*client)->send("ping");
        EXPECT_EQ((*client)->receive(), *c.then);
      }
    }
    // Only the first connection was scripted; the next one is served as usual.
    auto second = greeted_client(path);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE((*second)->send("ping"));
    EXPECT_EQ((*second)->receive(), frame_text("ping"));

    const std::vector<Connection> seen = stub.connections();
    ASSERT_EQ(seen.size(), 2u);
    const std::optional<std::string> greeting =
        c.reads_greeting ? std::optional(hello_request(ORIGIN)) : std::nullopt;
    const std::optional<std::string> caller =
        c.reads_greeting ? std::optional(std::string(ORIGIN)) : std::nullopt;
    EXPECT_EQ(seen[0].greeting, greeting);
    EXPECT_EQ(seen[0].caller, caller);
    EXPECT_EQ(seen[1].caller, std::string(ORIGIN));
    EXPECT_EQ(seen[1].requests, std::vector<std::string>{"ping"});
    EXPECT_TRUE(stub.wait_until(
        [](std::span<const Connection> connections) { return connections[0].closed; }, WAIT))
        << "the first connection is over";
    EXPECT_FALSE(stub.connections()[1].closed) << "the second one is still open";
    if (c.then) {
      const std::vector<std::string> first_requests = c.greeting == Greeting::accept
                                                          ? std::vector<std::string>{"ping"}
                                                          : std::vector<std::string>{};
      EXPECT_EQ(seen[0].requests, first_requests);
    }
  }
}

// Each case overrides the reply to request 1 and checks it at two levels: the outcome of
// read_frame and the raw bytes behind it. Where the connection should survive, a second request
// follows on the same pipe.
TEST_F(AppStubTest, ReplyBehavioursAsTheClientSeesThem) {
  struct Case {
    std::string_view name;
    Reply reply;
    std::string first;                // what read_frame gives after the request "ping"
    std::string bytes;                // what it read for that, in hex
    // nullopt where the connection is over after the first reply, so no second request is sent.
    std::optional<std::string> then;  // after a second request "again", on the same pipe
    // The case with a delay of 300 ms asks for 250 ms, so small differences between timers do not
    // fail it.
    std::chrono::milliseconds at_least{0};
  };
  const std::string ping_frame = "04 00 00 00 70 69 6e 67";
  // The length in front of a body is little-endian. 01 00 10 00 announces 1,048,577 bytes, one
  // more than the largest frame; 05 00 00 00 announces five bytes, of which four arrive before the
  // close.
  const Case cases[] = {
      {"answer", Reply::answer, frame_text("ping"), ping_frame, frame_text("again")},
      {"after_delay", Reply::after_delay, frame_text("ping"), ping_frame, frame_text("again"),
       250ms},
      {"empty_frame", Reply::empty_frame, frame_text(""), "00 00 00 00", frame_text("again")},
      // The second frame is taken as the reply to the next request.
      {"two_frames", Reply::two_frames, frame_text("ping"), ping_frame, frame_text("ping")},
      // The body is never read.
      {"announce_too_large", Reply::announce_too_large,
       R"(error Custom { kind: InvalidData, error: "frame too large" })", "01 00 10 00",
       std::nullopt},
      {"close_inside_body", Reply::close_inside_body,
       R"(error Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })",
       "05 00 00 00 70 69 6e 67", std::nullopt},
      {"close_before_reply", Reply::close_before_reply, "end of stream", "", std::nullopt},
      {"close_inside_length", Reply::close_inside_length, "end of stream", "04 00", std::nullopt},
  };
  // 4 bytes of length and 10 of text make 14. The greeting's reply was read through the same
  // client, so that many bytes are skipped before the comparison.
  const std::size_t greeting_reply_size = frame_bytes(R"({"t":"ok"})").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppStub& stub = serve({.reply_for_request = {{1, c.reply}}, .delay = 300ms});
    auto client = greeted_client(path);
    ASSERT_TRUE(client) << client.error();

    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE((*client)->send("ping"));
    EXPECT_EQ((*client)->receive(), c.first);
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, c.at_least);
    EXPECT_EQ(hex((*client)->received().substr(greeting_reply_size)), c.bytes);
    if (c.then) {
      ASSERT_TRUE((*client)->send("again"));
      EXPECT_EQ((*client)->receive(), *c.then);
      // A stale second frame can arrive before the stand-in has read "again".
      ASSERT_TRUE(stub.wait_for_requests(2, WAIT));
      EXPECT_EQ(stub.connections().at(0).requests, (std::vector<std::string>{"ping", "again"}));
    }
  }
}

TEST_F(AppStubTest, NeverAnsweredRequestGetsNoReplyAndLaterOnesAreServed) {
  AppStub& stub = serve({.reply_for_request = {{1, Reply::never}}});
  auto client = greeted_client(path);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->send("ping"));
  ASSERT_TRUE(stub.wait_for_requests(1, WAIT));
  ::Sleep(200);
  EXPECT_EQ((*client)->available(), 0u) << "a reply to a request that is never answered";
  // This is request 2, which has no override, and it goes over the same connection that still
  // lacks its first reply.
  ASSERT_TRUE((*client)->send("again"));
  EXPECT_EQ((*client)->receive(), frame_text("again"));
}

TEST_F(AppStubTest, StopEndsServingWhereverItWaitsAndTheNameIsGone) {
  struct Case {
    std::string_view state;
    Options options;
    // Brings the stand-in into the state; returns the client that keeps it there, if any.
    std::function<std::unique_ptr<Client>(AppStub&)> reach;
  };
  const auto greeted_and_sent = [this](AppStub& stub) -> std::unique_ptr<Client> {
    auto client = greeted_client(path);
    EXPECT_TRUE(client) << client.error();
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->send("ping"));
    EXPECT_TRUE(stub.wait_for_requests(1, WAIT));
    return std::move(*client);
  };
  const Case cases[] = {
      {"waiting for a client", {}, [](AppStub&) { return nullptr; }},
      {"reading the greeting",
       {},
       [this](AppStub& stub) -> std::unique_ptr<Client> {
         auto client = open_client(path);
         EXPECT_TRUE(client) << client.error();
         EXPECT_TRUE(stub.wait_for_connections(1, WAIT));
         return client ? std::move(*client) : nullptr;
       }},
      {"never answering", {.reply = Reply::never}, greeted_and_sent},
      {"in a long delay", {.reply = Reply::after_delay, .delay = 1h}, greeted_and_sent},
      {"writing to a client that does not read",
       {.answer = [](std::string_view) { return std::string(MAX_FRAME_LEN, 'x'); }},
       [&](AppStub& stub) {
         // The answer is a frame of the largest size that nobody reads, which is meant to keep the
         // write from completing.
         auto client = greeted_and_sent(stub);
         ::Sleep(100);  // so that the write has begun
         return client;
       }},
      {"holding every instance busy",
       {.hold_every_instance_busy = true},
       [](AppStub&) { return nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    AppStub& stub = serve(c.options);
    // Stays alive until the end of the round, so stop() has to work while the client still holds
    // its end of the pipe.
    std::unique_ptr<Client> client = c.reach(stub);
    const auto stop_at = std::chrono::steady_clock::now();
    stub.stop();
    // One case has a delay of an hour, so this limit can hold only if stop() cuts the delay short.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
    EXPECT_FALSE(stub.serving());
    // This error means the name itself is gone. An instance left behind would make the open
    // succeed or fail as busy.
    EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
        << "a server handle outlived stop()";
  }
}

// ERROR_PIPE_BUSY means that the name exists but no instance is free. The second open shows that
// the first refusal changed nothing, and neither attempt may appear as a connection.
TEST_F(AppStubTest, BusyStandInRefusesEveryOpenUntilStopped) {
  AppStub& stub = serve({.hold_every_instance_busy = true});
  EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_TRUE(stub.connections().empty());
  stub.stop();

  serve();
  auto client = greeted_client(path);
  EXPECT_TRUE(client) << "the path after a busy stand-in: " << client.error();
}

TEST_F(AppStubTest, RestartBetweenFramesBreaksEveryOldConnectionOnly) {
  struct Case {
    std::string_view how;
    Options options;
    // False where the reply to request 1 sets off the restart by itself.
    bool call_restart;
  };
  const Case cases[] = {
      {"restart()", {}, true},
      {"answer_then_restart", {.reply_for_request = {{1, Reply::answer_then_restart}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    AppStub& stub = serve(c.options);
    auto old_client = greeted_client(path);
    ASSERT_TRUE(old_client) << old_client.error();
    // Sends nothing before the restart, so it shows that idle connections are ended too.
    auto bystander = greeted_client(path);
    ASSERT_TRUE(bystander) << bystander.error();
    ASSERT_TRUE((*old_client)->send("ping"));
    EXPECT_EQ((*old_client)->receive(), frame_text("ping"));
    if (c.call_restart) {
      auto restarted = stub.restart();
      ASSERT_TRUE(restarted) << describe_error(restarted.error());
    }

    // The stale pipes fail at the write or at the read, never with a reply. The old client's
    // end comes first: after it, the bystander's connection is over too.
    for (Client* stale : {old_client->get(), bystander->get()}) {
      // The write may still succeed on a pipe that is going away, so the read is checked only in
      // that case.
      if (stale->send("again")) {
        EXPECT_EQ(stale->receive(), "end of stream");
      }
    }
    auto new_client = greeted_client(path);
    ASSERT_TRUE(new_client) << "after the restart: " << new_client.error();
    ASSERT_TRUE((*new_client)->send("fresh"));
    EXPECT_EQ((*new_client)->receive(), frame_text("fresh"));

    // The records survive the restart: the two old connections come first and the new one is
    // third. The "again" requests must not appear in them.
    const std::vector<Connection> seen = stub.connections();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].requests, std::vector<std::string>{"ping"});
    EXPECT_TRUE(seen[1].requests.empty());
    EXPECT_EQ(seen[2].requests, std::vector<std::string>{"fresh"});
  }
}

TEST_F(AppStubTest, ClientsConnectedAtOnceAreServedEachOnItsOwnConnection) {
  AppStub& stub = serve({
      .greeting_for_connection = {{3, Greeting::reply_wrong_t}},
      .reply_for_request = {{1, Reply::never}, {3, Reply::empty_frame}},
      .answer = [](std::string_view request) { return "re:" + std::string(request); },
  });
  auto first = greeted_client(path);
  ASSERT_TRUE(first) << first.error();
  auto second = greeted_client(path);
  ASSERT_TRUE(second) << "while the first is connected: " << second.error();

  // Request 1 is never answered; the other connection is served meanwhile.
  ASSERT_TRUE((*first)->send("a1"));
  // Fixes a1 as request 1 before b1 is sent. Without the wait, the two connections could be read
  // in either order and the override could hit b1.
  ASSERT_TRUE(stub.wait_for_requests(1, WAIT));
  ASSERT_TRUE((*second)->send("b1"));
  EXPECT_EQ((*second)->receive(), frame_text("re:b1"));
  // Requests 3 and 4 wait at once; each answer comes back on its own connection.
  ASSERT_TRUE((*first)->send("a2"));
  // Makes a2 request 3 in the same way, so that b2 gets the ordinary answer.
  ASSERT_TRUE(stub.wait_for_requests(3, WAIT));
  ASSERT_TRUE((*second)->send("b2"));
  EXPECT_EQ((*second)->receive(), frame_text("re:b2"));
  // The first reply this client gets belongs to a2, as a1 never had one. It is read after b2's
  // answer although a2 was sent earlier, so a reply on the wrong pipe would show.
  EXPECT_EQ((*first)->receive(), frame_text(""));

  // Connection numbers count on while the others stay open.
  auto third = open_client(path);
  ASSERT_TRUE(third) << third.error();
  ASSERT_TRUE((*third)->send(hello_request(ORIGIN)));
  EXPECT_EQ((*third)->receive(), frame_text(R"({"t":"OK"})"));
  ASSERT_TRUE((*first)->send("a3"));
  EXPECT_EQ((*first)->receive(), frame_text("re:a3"));

  const std::vector<Connection> seen = stub.connections();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].caller, std::string(ORIGIN));
  EXPECT_EQ(seen[1].caller, std::string(ORIGIN));
  EXPECT_EQ(seen[0].requests, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(seen[1].requests, (std::vector<std::string>{"b1", "b2"}));
  // The third client got a wrong greeting reply and sent nothing more.
  EXPECT_TRUE(seen[2].requests.empty());
}

TEST_F(AppStubTest, FourClientsThatOpenAtTheSameMomentAllFindAnInstance) {
  AppStub& stub = serve();
  // Keeps all the clients open, so each one needs an instance of its own.
  std::vector<std::unique_ptr<Client>> clients;
  // Back to back, before the stand-in can have made a new instance for any of them.
  for (int i = 0; i < 4; ++i) {
    auto client = open_client(path);
    ASSERT_TRUE(client) << "open " << i << ": " << client.error();
    clients.push_back(std::move(*client));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->send(hello_request(ORIGIN)));
    EXPECT_EQ(clients[i]->receive(), frame_text(R"({"t":"ok"})"));
    ASSERT_TRUE(clients[i]->send("n" + std::to_string(i)));
    EXPECT_EQ(clients[i]->receive(), frame_text("n" + std::to_string(i)));
  }
  EXPECT_EQ(stub.connections().size(), 4u);
}

TEST_F(AppStubTest, StopClosesEveryOpenConnection) {
  std::mutex mutex;
  std::vector<std::string> lines;
  AppStub& stub = serve({
      .reply_for_request = {{2, Reply::after_delay}},
      .delay = 1h,
      .log =
          [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
          },
  });
  auto idle = greeted_client(path);
  ASSERT_TRUE(idle) << idle.error();
  auto waiting = greeted_client(path);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE((*idle)->send("ping"));
  // Reading this answer first fixes "ping" as request 1, so "slow" becomes request 2 and gets the
  // delay.
  EXPECT_EQ((*idle)->receive(), frame_text("ping"));
  ASSERT_TRUE((*waiting)->send("slow"));
  ASSERT_TRUE(stub.wait_for_requests(2, WAIT));

  const auto stop_at = std::chrono::steady_clock::now();
  stub.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 5s);
  EXPECT_EQ((*idle)->receive(), "end of stream") << "the connection that waited for a request";
  EXPECT_EQ((*waiting)->receive(), "end of stream") << "the connection in its delay";
  EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
      << "a server handle outlived stop()";
  for (const Connection& seen : stub.connections()) EXPECT_FALSE(seen.closed_by_client);
  std::lock_guard lock(mutex);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("failed"), std::string::npos) << "stop() is no failure: " << line;
  }
}

// Overrides go by a request number that counts on from one connection to the next: "a" is 1, "b"
// is 2 and "c" is 3. So the empty frame meets "b", the first request of the second client.
TEST_F(AppStubTest, AnswerFunctionAndRequestNumbersSpanConnections) {
  AppStub& stub = serve({
      .reply_for_request = {{2, Reply::empty_frame}},
      .answer = [](std::string_view request) { return "re:" + std::string(request); },
  });
  {
    auto first = greeted_client(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->send("a"));
    EXPECT_EQ((*first)->receive(), frame_text("re:a"));
  }
  // The close is noticed some time after the client is gone, so the record has to be waited for
  // and not just read.
  ASSERT_TRUE(stub.wait_until(
      [](std::span<const Connection> seen) { return seen.size() == 1 && seen[0].closed_by_client; },
      WAIT))
      << "the client's close was not seen";

  auto second = greeted_client(path);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE((*second)->send("b"));
  EXPECT_EQ((*second)->receive(), frame_text(""));
  ASSERT_TRUE((*second)->send("c"));
  EXPECT_EQ((*second)->receive(), frame_text("re:c"));

  const std::vector<Connection> seen = stub.connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].requests, std::vector<std::string>{"a"});
  EXPECT_EQ(seen[1].requests, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(seen[1].closed_by_client);
}

// With keep_requests off, the texts are not recorded, but the count behind wait_for_requests and
// the overrides still goes on.
TEST_F(AppStubTest, WithoutKeptRequestsOnlyTheirNumbersCount) {
  AppStub& stub = serve({.reply_for_request = {{2, Reply::empty_frame}}, .keep_requests = false});
  auto client = greeted_client(path);
  ASSERT_TRUE(client) << client.error();
  // All three are sent before any reply is read, so the replies must come back in the order of the
  // requests.
  for (const std::string_view request : {"a", "b", "c"}) ASSERT_TRUE((*client)->send(request));
  EXPECT_EQ((*client)->receive(), frame_text("a"));
  EXPECT_EQ((*client)->receive(), frame_text("")) << "overrides still go by request number";
  EXPECT_EQ((*client)->receive(), frame_text("c"));
  EXPECT_TRUE(stub.wait_for_requests(3, WAIT));
  const std::vector<Connection> seen = stub.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].requests.empty());
  EXPECT_EQ(seen[0].caller, ORIGIN);
}

TEST_F(AppStubTest, LargestFrameCrossesWholeInBothDirections) {
  serve();
  auto client = greeted_client(path);
  ASSERT_TRUE(client) << client.error();
  const std::string largest(MAX_FRAME_LEN, 'x');
  ASSERT_TRUE((*client)->send(largest));
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both texts of a megabyte on a
  // failure.
  EXPECT_TRUE((*client)->receive() == frame_text(largest)) << "the echo of 1,048,576 bytes";
}

// A short exchange is logged in full, while a long one is cut and its size given instead.
TEST_F(AppStubTest, LogShowsTheCallerAndShortensLongExchanges) {
  std::mutex mutex;
  std::vector<std::string> lines;
  AppStub& stub = serve({.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }});
  auto client = greeted_client(path);
  ASSERT_TRUE(client) << client.error();
  const std::string long_request(1000, 'q');
  ASSERT_TRUE((*client)->send(long_request));
  EXPECT_EQ((*client)->receive(), frame_text(long_request));
  // The client can have its answer before the line about it is logged. Stopping first makes the
  // list complete, and ends the use of the captured locals.
  stub.stop();

  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(connection 1: caller "chrome-extension://abc/" -> {"t":"ok"})");
  EXPECT_TRUE(lines[1].starts_with("request 1: qqq")) << lines[1];
  EXPECT_NE(lines[1].find("(1000 bytes)"), std::string::npos) << lines[1];
  // The request and its echo have 1000 bytes each, so a line under 500 shows that both were
  // shortened.
  EXPECT_LT(lines[1].size(), 500u) << lines[1];
}

// wchar_t is a UTF-16 unit on Windows, so the units carry over one to one.
std::string text_of(const wchar_t* text) {
  const std::wstring_view view(text);
  return utf16_to_utf8_lossy(std::u16string(view.begin(), view.end()));
}

// On failure it gives the reason in place of the SID, which then shows up in the comparison that
// uses it.
std::string own_user_sid() {
  Win32PeerSystem system;
  auto record = token_user(system, ::GetCurrentProcess());
  if (!record) return "no user record: " + describe_error(record.error());
  wchar_t* text = nullptr;
  // The Sid pointer leads into the record's own buffer, so record must live until the conversion
  // is done.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(record->bytes.get())->User.Sid,
                                &text)) {
    return "ConvertSidToStringSidW failed with " + std::to_string(::GetLastError());
  }
  // The system allocates the string for the caller, who must free it with LocalFree. The text is
  // copied before this owner goes.
  const LocalMemory owned(text);
  return text_of(text);
}

// The pipe's DACL as the system gives it back to a client, in SDDL.
std::string dacl_of(const std::wstring& path) {
  auto pipe = open_pipe(path);
  if (!pipe) return "open failed with " + std::to_string(pipe.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD code = ::GetSecurityInfo(pipe->get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &descriptor)) {
    return "GetSecurityInfo failed with " + std::to_string(code);
  }
  // The DACL lies inside this descriptor, so the one allocation covers both. It has to last until
  // the conversion to text below.
  const LocalMemory owned(descriptor);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "ConvertSecurityDescriptorToStringSecurityDescriptorW failed with " +
           std::to_string(::GetLastError());
  }
  const LocalMemory owned_text(text);
  return text_of(text);
}

TEST_F(AppStubTest, PipeGrantsThisUserAloneUnlessTheRuleIsOff) {
  // In SDDL, D: starts the DACL, P protects it from inherited entries, and the one entry allows
  // (A) full file access (FA) to this user's SID. An additional entry or a lost P would change the
  // string.
  const std::string user_only = "D:P(A;;FA;;;" + own_user_sid() + ")";
  serve();
  EXPECT_EQ(dacl_of(path), user_only);
  auto client = greeted_client(path);
  ASSERT_TRUE(client) << "a client of this user: " << client.error();
  ASSERT_TRUE((*client)->send("ping"));
  EXPECT_EQ((*client)->receive(), frame_text("ping"));

  serve({.rules = {.user_only_dacl = false}});
  EXPECT_NE(dacl_of(path), user_only) << "the system's default DACL";
}

// The real calls of the client check, except that EqualSid can be told to find another user,
// as it would for a client of another account, which Wine cannot run.
class ClientCheckSystem final : public PeerSystem {
 public:
  explicit ClientCheckSystem(bool same_user) : same_user_(same_user) {}

  OsResult<std::uint32_t> server_process_id(void* pipe) override {
    return real_.server_process_id(pipe);
  }
  void* current_process() override { return real_.current_process(); }
  OsResult<void*> open_process(std::uint32_t process_id) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(process_id);
    return real_.open_process(process_id);
  }
  OsResult<void*> open_process_token(void* process) override {
    return real_.open_process_token(process);
  }
  std::uint32_t token_user_size(void* token) override { return real_.token_user_size(token); }
  OsResult<void> read_token_user(void* token, std::span<std::byte> buffer) override {
    return real_.read_token_user(token, buffer);
  }
  bool equal_user_sid(const std::byte* first, const std::byte* second) override {
    std::lock_guard lock(mutex_);
    ++comparisons_;
    // The real comparison runs in either case, and same_user_ can only turn a match into a
    // mismatch. It never makes two different users equal.
    return real_.equal_user_sid(first, second) && same_user_;
  }
  void close_handle(void* handle) override { real_.close_handle(handle); }

  [[nodiscard]] std::vector<std::uint32_t> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  [[nodiscard]] int comparisons() const {
    std::lock_guard lock(mutex_);
    return comparisons_;
  }

 private:
  Win32PeerSystem real_;
  const bool same_user_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> opened_;
  int comparisons_ = 0;
};

// Runs the same client with the check passing, failing and turned off. A refused client must see
// the end of the stream, and its greeting must not appear in the record.
TEST_F(AppStubTest, ClientOfAnotherUserIsClosedBeforeAByteIsRead) {
  struct Case {
    std::string_view client;
    bool same_user;
    bool check_clients;
    bool served;
  };
  const Case cases[] = {
      {"of this user", true, true, true},
      {"of another user", false, true, false},
      {"of another user, the check turned off", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto system = std::make_shared<ClientCheckSystem>(c.same_user);
    AppStub& stub =
        serve({.rules = {.check_clients = c.check_clients}, .client_check_system = system});
    auto client = open_client(path);
    ASSERT_TRUE(client) << client.error();
    // A refused client may meet a closed pipe already at this write; the read tells.
    (void)(*client)->send(hello_request(ORIGIN));
    EXPECT_EQ((*client)->receive(), c.served ? frame_text(R"({"t":"ok"})") : "end of stream");

    // A refused client never gets a greeting on record, so the wait ends on either outcome.
    // Waiting for the greeting alone would time out in the refused case.
    ASSERT_TRUE(stub.wait_until(
        [](std::span<const Connection> seen) {
          return seen.size() == 1 && (seen[0].greeting || seen[0].client_refused);
        },
        WAIT));
    const Connection seen = stub.connections().at(0);
    EXPECT_EQ(seen.client_refused, !c.served);
    EXPECT_EQ(seen.greeting.has_value(), c.served) << "a refused client's greeting was read";
    // The client is this process, so the check must have asked for this process's token.
    const std::vector<std::uint32_t> asked_for =
        c.check_clients ? std::vector<std::uint32_t>{::GetCurrentProcessId()}
                        : std::vector<std::uint32_t>{};
    EXPECT_EQ(system->opened(), asked_for);
    // The check compares users once per client, and with the check off nothing is opened or
    // compared.
    EXPECT_EQ(system->comparisons(), c.check_clients ? 1 : 0);
  }
}

TEST(AppStubPath, DefaultPathFollowsTheHostsEnvironmentRules) {
  // The colon, the backslash and the space each become an underscore, so for process 42 the
  // component is D__stub_test_42.
  const std::wstring ipc_dir = L"D:\\stub test " + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TARNWICK_IPC_DIR", ipc_dir.c_str()));
  // The variable is removed right after this line, so the expected path can only come from a
  // lookup made during construction.
  AppStub stub;
  ::SetEnvironmentVariableW(L"TARNWICK_IPC_DIR", nullptr);
  const std::wstring expected =
      L"\\\\.\\pipe\\tarnwick-nmh-D__stub_test_" + std::to_wstring(::GetCurrentProcessId());
  EXPECT_EQ(stub.pipe_path(), expected);
  ASSERT_TRUE(stub.start());
  // The open shows that start() serves the path that pipe_path() reports.
  EXPECT_EQ(open_error(expected), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(AppStubPath, StartReportsAPathTheSystemRefuses) {
  // The prefix of 9 characters and 300 more make 309, above the 256 that Windows allows for a pipe
  // name.
  AppStub stub({.pipe_path = L"\\\\.\\pipe\\" + std::wstring(300, L'x')});
  EXPECT_FALSE(stub.start());
  EXPECT_FALSE(stub.serving());
}

}  // namespace
}  // namespace tarnwick::app_stub
