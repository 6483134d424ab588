// Faults at the process level: the real host, started as a browser starts it, between a
// browser side that trickles, stops reading or stops writing, and an application that dies
// at chosen points of an exchange and comes back.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app_stub/app_stub.h"
#include "process/piped_child_win32.h"
#include "process/process_win32.h"
#include "support/fake_streams.h"
#include "support/host_process_win32.h"
#include "wire/frame.h"

namespace tarnwick::testing {
namespace {

// The whole body of the host's error reply. It is compared byte for byte, so key order and spacing
// count.
const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";
// The tests set no arguments in host_options, so the caller here has to match the origin that
// HostProcess passes by itself.
const std::string GREETING = R"({"caller":"chrome-extension://test/","t":"nmh_hello"})";

// A pipe name of this test alone, so that hosts of other tests never meet its application.
std::wstring unique_component(int variant = 0) {
  // The process id separates runs side by side, the test name separates tests, and the variant
  // separates the cases of one test, as in faults_4120_RestartedRepeatedly_0. GoogleTest gives
  // null here outside a running test, so call this from a test body only.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name;
  for (const char c : std::string(test->name())) name.push_back(static_cast<wchar_t>(c));
  return L"faults_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + name + L"_" +
         std::to_wstring(variant);
}

// The component must be the one given to echoing_stub or app_stub_command, since it alone makes
// the host and the application meet on one pipe.
HostProcess::Options host_options(const std::wstring& component) {
  HostProcess::Options options;
  options.environment[L"TARNWICK_IPC_DIR"] = component;
  return options;
}

// The stand-in application on this test's own pipe, answering "re:" and the request.
app_stub::Options echoing_stub(const std::wstring& component) {
  app_stub::Options options;
  options.pipe_path = app_pipe_path(component);
  // The prefix proves that a reply was made by the application and is not the request handed back.
  options.answer = [](std::string_view request) { return "re:" + std::string(request); };
  return options;
}

// Joins the requests of every connection in connection order, so that one lost, repeated or
// reordered across restarts shows as a difference from a plain list.
std::vector<std::string> requests_seen(const app_stub::AppStub& app) {
  std::vector<std::string> all;
  for (const auto& connection : app.connections()) {
    all.insert(all.end(), connection.requests.begin(), connection.requests.end());
  }
  return all;
}

// One row: a fault, then what the browser side and the application must each have seen. Every row
// sets exactly one of greeting, reply and stopped_for_good; large_answer only accompanies a reply
// fault.
struct KillCase {
  const char* where;
  // How the application dies on its first connection: a greeting or a reply of the
  // stand-in's, which closes the server end with nothing flushed or disconnected first, as when
  // its process is killed. The next connections meet a fresh instance.
  std::optional<app_stub::Greeting> greeting = std::nullopt;
  std::optional<app_stub::Reply> reply = std::nullopt;
  // The answer to "one" is large, so that the host is inside its body when the pipe closes.
  bool large_answer = false;
  // The stand-in is stopped once the first reply has arrived, and stays away.
  bool stopped_for_good = false;
  std::vector<std::string> replies;                // to the frames "one", "two" and "three"
  // The outer size is also the number of connections expected. An empty inner list is a connection
  // that died before any request reached the application.
  std::vector<std::vector<std::string>> requests;  // seen on each connection
};

// Each case sends three frames through one host, with the fault during or just after the first
// exchange. A fault during it costs "one" its answer, and "two" opens a new connection. After a
// restart between frames, "one" is answered, "two" fails on the stale connection without being
// sent again, and "three" reconnects.
TEST(ApplicationFaults, KilledAtEachPointOfTheExchanges) {
  using app_stub::Greeting;
  using app_stub::Reply;
  const std::vector<std::string> first_unavailable = {UNAVAILABLE, "re:two", "re:three"};
  const KillCase cases[] = {
      {.where = "right after the open",
       .greeting = Greeting::close_after_open,
       .replies = first_unavailable,
       .requests = {{}, {"two", "three"}}},
      {.where = "after reading the greeting",
       .greeting = Greeting::close_after_reading,
       .replies = first_unavailable,
       .requests = {{}, {"two", "three"}}},
      {.where = "inside the greeting reply's length field",
       .greeting = Greeting::close_inside_length,
       .replies = first_unavailable,
       .requests = {{}, {"two", "three"}}},
      {.where = "inside the greeting reply's body",
       .greeting = Greeting::close_inside_body,
       .replies = first_unavailable,
       .requests = {{}, {"two", "three"}}},
      {.where = "after accepting the greeting",
       .greeting = Greeting::accept_then_close,
       .replies = first_unavailable,
       .requests = {{}, {"two", "three"}}},
      {.where = "inside the reply's length field",
       .reply = Reply::close_inside_length,
       .replies = first_unavailable,
       .requests = {{"one"}, {"two", "three"}}},
      {.where = "inside a large reply's body",
       .reply = Reply::close_inside_body,
       .large_answer = true,
       .replies = first_unavailable,
       .requests = {{"one"}, {"two", "three"}}},
      {.where = "between frames, restarted",
       .reply = Reply::answer_then_restart,
       .replies = {"re:one", UNAVAILABLE, "re:three"},
       .requests = {{"one"}, {"three"}}},
      {.where = "between frames, for good",
       .stopped_for_good = true,
       .replies = {"re:one", UNAVAILABLE, UNAVAILABLE},
       .requests = {{"one"}}},
  };
  int variant = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.where);
    const std::wstring component = unique_component(++variant);
    app_stub::Options options = echoing_stub(component);
    // Key 1 is the first connection, so the second one gets the normal greeting and the host can
    // recover.
    if (c.greeting) options.greeting_for_connection[1] = *c.greeting;
    if (c.reply) options.reply_for_request[1] = *c.reply;
    if (c.large_answer) {
      options.answer = [](std::string_view request) {
        // 600,000 bytes stay below MAX_FRAME_LEN, so the error reply must come from the closed
        // pipe and not from the size limit.
        return request == "one" ? std::string(600'000, 'p') : "re:" + std::string(request);
      };
    }
    // The application serves before the host gets a frame; otherwise "one" could fail because no
    // pipe exists, which is not the fault under test.
    app_stub::AppStub app(options);
    ASSERT_TRUE(app.start().has_value());
    HostProcess host(host_options(component));
    ASSERT_TRUE(host.started());

    const std::string requests[] = {"one", "two", "three"};
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      host.write_frame(requests[i]);
      const auto reply = host.read_frame();
      // Stops the test here, because the next line dereferences the reply and later replies would
      // no longer match their frames.
      ASSERT_TRUE(reply.has_value()) << "no reply to frame " << requests[i];
      EXPECT_EQ(*reply, c.replies[i]) << "frame " << requests[i];
      if (i > 0) continue;
      // The next frame meets the application only once this connection has died.
      if (c.stopped_for_good) {
        app.stop();
      } else {
        ASSERT_TRUE(app.wait_until(
            [](std::span<const app_stub::Connection> seen) { return seen[0].closed; },
            DEFAULT_WAIT));
      }
    }
    host.close_stdin();
    // Once the host has exited it can write nothing more, so the two checks below cover its whole
    // output.
    EXPECT_EQ(host.wait_exit(), 0u);
    EXPECT_EQ(host.stderr_data(), "") << "errors of the link are never shown";
    EXPECT_EQ(host.unread_stdout(), "");

    const std::vector<app_stub::Connection> seen = app.connections();
    // An assertion, because the loop below indexes c.requests by connection.
    ASSERT_EQ(seen.size(), c.requests.size()) << "connections";
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k].requests, c.requests[k]) << "requests of connection " << k + 1;
      // The first connection is left out: in some cases it dies before its greeting has been read.
      if (k > 0) {
        EXPECT_EQ(seen[k].greeting, GREETING) << "each new connection greets again";
      }
    }
  }
}

// A child process whose standard input stays open until it is ended, and whose standard
// error is collected.
class ChildProcess {
 public:
  explicit ChildProcess(std::wstring command_line) {
    auto child =
        start_piped_child({.command_line = std::move(command_line), .without_stdout = true});
    // After a failed start child_ and errors_ stay empty, so started() and wait_for_line() return
    // false instead of touching a null collector.
    if (!child) return;
    child_ = std::move(*child);
    errors_ = std::make_unique<StreamCollector>(std::move(child_.stderr_end));
  }

  // The body runs before the members are destroyed, so the process is ended while its handle is
  // still open.
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return child_.process.valid(); }

  // Waits until standard error holds `text`.
  [[nodiscard]] bool wait_for_line(std::string_view text) {
    return errors_ && errors_->wait_for_text(text, DEFAULT_WAIT);
  }

  // Ends the process at once, wherever it is.
  void kill() { terminate_if_running(child_.process.get(), 9); }

 private:
  PipedChild child_;
  std::unique_ptr<StreamCollector> errors_;
};

// Only the program path is quoted, as its folder may contain blanks. The pipe path is not, so the
// component must have none; unique_component joins only digits, identifiers and underscores. The
// options are appended as they are and may be empty.
std::wstring app_stub_command(const std::wstring& component, std::wstring_view options) {
  return L"\"" + program_folder() + L"tarnwick_app_stub.exe\" --pipe " + app_pipe_path(component) +
         L" " + std::wstring(options);
}

// Uses a separate application process, so that the system itself closes the pipe when the process
// is killed in the middle of an exchange.
TEST(ApplicationFaults, ProcessKilledWhileTheHostWaitsForItsReply) {
  const std::wstring component = unique_component();
  auto silent = std::make_unique<ChildProcess>(app_stub_command(component, L"--reply never"));
  ASSERT_TRUE(silent->started());
  // The pipe must exist before the host is given a frame, or "one" would fail at the open and
  // never reach the waiting state.
  ASSERT_TRUE(silent->wait_for_line("serving"));
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  host.write_frame("one");
  ASSERT_TRUE(silent->wait_for_line("request 1: one")) << "the request reached the application";
  // Here nullopt means that this read timed out. An error reply within the 300 ms would show that
  // the host had given up by itself.
  EXPECT_EQ(host.read_frame(300ms), std::nullopt) << "the host waits without a time limit";
  silent->kill();
  // The kill closes the server end of the pipe, which ends the host's pending read with a failure.
  EXPECT_EQ(host.read_frame(), UNAVAILABLE);

  // The same pipe name can be served again because the killed process no longer holds it.
  ChildProcess echoing(app_stub_command(component, L""));
  ASSERT_TRUE(echoing.started());
  ASSERT_TRUE(echoing.wait_for_line("serving"));
  host.write_frame("two");
  // This program returns the request unchanged by default, without the "re:" of echoing_stub.
  EXPECT_EQ(host.read_frame(), "two");
  ASSERT_TRUE(echoing.wait_for_line("request 1: two")) << "a new connection, a new count";
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u);
  EXPECT_EQ(host.stderr_data(), "");
}

// Of the 24 cycles, the 8 with cycle % 3 == 2 stop the application for two frames and the other 16
// restart it at once. That makes 24 answered frames and 8 * 2 + 16 = 32 error replies.
TEST(ApplicationFaults, RestartedRepeatedly) {
  const std::wstring component = unique_component();
  app_stub::AppStub app(echoing_stub(component));
  ASSERT_TRUE(app.start().has_value());
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  std::vector<std::string> answered;
  for (int cycle = 0; cycle < 24; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string name = std::to_string(cycle);
    host.write_frame("a" + name);
    // The first frame after a failure must already succeed, which shows that the host opens a new
    // connection for it.
    ASSERT_EQ(host.read_frame(), "re:a" + name);
    answered.push_back("a" + name);
    if (cycle % 3 == 2) {
      // Gone for a while: the stale connection fails, then the open finds no pipe.
      app.stop();
      host.write_frame("stale" + name);
      EXPECT_EQ(host.read_frame(), UNAVAILABLE);
      host.write_frame("gone" + name);
      EXPECT_EQ(host.read_frame(), UNAVAILABLE);
      ASSERT_TRUE(app.start().has_value());
    } else {
      // The application is serving again before the stale frame is written, yet that frame must
      // still fail: the host may not repeat it on a new connection, or it would turn up in
      // requests_seen.
      ASSERT_TRUE(app.restart().has_value());
      host.write_frame("stale" + name);
      EXPECT_EQ(host.read_frame(), UNAVAILABLE);
    }
  }
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u);
  EXPECT_EQ(host.stderr_data(), "");
  EXPECT_EQ(requests_seen(app), answered) << "only the answered frames arrived, each once";
  const auto connections = app.connections();
  // Failed frames add no connection, and after the start that ends cycle 23 no frame follows, so
  // there is no 25th.
  EXPECT_EQ(connections.size(), 24u) << "one connection per life of the application";
  for (const auto& connection : connections) EXPECT_EQ(connection.greeting, GREETING);
}

TEST(BrowserFaults, InputTrickledOneByteAtATime) {
  const std::wstring component = unique_component();
  app_stub::AppStub app(echoing_stub(component));
  ASSERT_TRUE(app.start().has_value());
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  // The bodies cover an empty frame, which is a length field alone, a length that needs two bytes
  // of that field (300), newlines that a text-mode stream would alter, and zero bytes. The
  // explicit size 3 keeps the string from ending at its first zero.
  const std::string bodies[] = {"{\"n\":1}", "", std::string(300, '\n'),
                                std::string("\x00\x01\x02", 3)};
  for (const std::string& body : bodies) {
    const std::string frame = frame_bytes(body);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // One check before the last byte is enough, since a reply sent any earlier would still be
      // waiting to be read. For the empty body this falls inside the length field.
      if (i + 1 == frame.size()) {
        EXPECT_EQ(host.read_frame(50ms), std::nullopt) << "a reply before the frame was whole";
      }
      host.write(frame.substr(i, 1));
      std::this_thread::sleep_for(1ms);  // so that each byte arrives on its own
    }
    EXPECT_EQ(host.read_frame(), "re:" + body);
  }
  // Three of the four bytes of a length field. Input that ends here gives status 0, while input
  // that ends inside a body gives status 1, as StandardInputEndsInsideAFrameWhileConnected checks.
  for (const char byte : std::string("\x05\x00\x00", 3)) {
    host.write(std::string(1, byte));
    std::this_thread::sleep_for(1ms);
  }
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u) << "the end inside a length field is the end of input";
  EXPECT_EQ(host.stderr_data(), "");
  EXPECT_EQ(host.unread_stdout(), "");
  EXPECT_EQ(requests_seen(app), std::vector<std::string>(std::begin(bodies), std::end(bodies)));
  EXPECT_EQ(app.connections().size(), 1u);
}

TEST(BrowserFaults, StandardOutputClosedWhileTheLargestReplyIsWritten) {
  const std::wstring component = unique_component();
  auto options = echoing_stub(component);
  // Replaces the "re:" answer, whose three extra bytes would push a reply to a largest request
  // over MAX_FRAME_LEN.
  options.answer = [](std::string_view request) { return std::string(request); };
  app_stub::AppStub app(options);
  ASSERT_TRUE(app.start().has_value());
  auto host_setup = host_options(component);
  // The length field and 300,000 bytes of the body, so the close comes while most of the reply is
  // still to be written.
  host_setup.close_stdout_after = 4 + 300'000;
  HostProcess host(host_setup);
  ASSERT_TRUE(host.started());

  host.write_frame(std::string(MAX_FRAME_LEN, 'L'));
  EXPECT_EQ(host.wait_exit(), 1u);
  const std::string line = host.stderr_data();
  // Which of the two codes appears depends on how the write meets the closed pipe. The message is
  // the system's own text and can differ between systems, so only what surrounds it is compared.
  EXPECT_TRUE(line.starts_with("Error: Os { code: 109, kind: BrokenPipe, message: \"") ||
              line.starts_with("Error: Os { code: 232, kind: BrokenPipe, message: \""))
      << line;
  // The only newline is the last character, so the error is exactly one line.
  EXPECT_TRUE(line.ends_with("\" }\n") && line.find('\n') == line.size() - 1) << line;
  EXPECT_EQ(host.stdout_data().size(), 4u + 300'000u) << "what was read before the close";
  // The application may notice the host's exit a little later, hence the wait. The emptiness check
  // has to come before the index.
  ASSERT_TRUE(app.wait_until(
      [](auto connections) { return !connections.empty() && connections[0].closed_by_client; },
      DEFAULT_WAIT));
  EXPECT_EQ(app.connections()[0].requests.size(), 1u) << "the request went out once";
}

TEST(BrowserFaults, StandardInputEndsInsideAFrameWhileConnected) {
  const std::wstring component = unique_component();
  app_stub::AppStub app(echoing_stub(component));
  ASSERT_TRUE(app.start().has_value());
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  // A full exchange first, so that the broken frame finds the host with an open connection.
  host.write_frame("one");
  ASSERT_EQ(host.read_frame(), "re:one");
  // Announces 20 bytes and delivers 10, so the end of input falls inside the body.
  host.write(length_field(20) + "0123456789");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 1u);
  EXPECT_EQ(host.stderr_data(),
            "Error: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }\n");
  EXPECT_EQ(host.unread_stdout(), "") << "no reply to the partial frame";
  ASSERT_TRUE(app.wait_until(
      [](auto connections) { return !connections.empty() && connections[0].closed_by_client; },
      DEFAULT_WAIT))
      << "the connection is closed";
  // The host reads a frame whole before passing it on, so the ten bytes never reach the
  // application.
  EXPECT_EQ(requests_seen(app), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace tarnwick::testing
