// Faults at the process level: the real host, started as a browser starts it, between a
// browser side that trickles, stops reading or stops writing, and an application that dies
// at chosen points of an exchange and comes back.
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_link/pipe_name.h"
#include "app_stub/app_stub.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/wide_text_win32.h"
#include "process/process_win32.h"
#include "support/fake_streams.h"
#include "support/host_process_win32.h"
#include "wire/frame.h"

namespace tarnwick::testing {
namespace {

const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";
const std::string ACCEPT = R"({"t":"ok"})";
const std::string GREETING = R"({"caller":"chrome-extension://test/","t":"nmh_hello"})";

// A pipe name of this test alone, so that hosts of other tests never meet its application.
std::wstring unique_component(int variant = 0) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name;
  for (const char c : std::string(test->name())) name.push_back(static_cast<wchar_t>(c));
  return L"faults_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + name + L"_" +
         std::to_wstring(variant);
}

std::wstring path_of(const std::wstring& component) {
  return to_wide(PIPE_PREFIX) + component;
}

HostProcess::Options host_options(const std::wstring& component) {
  HostProcess::Options options;
  options.environment[L"TARNWICK_IPC_DIR"] = component;
  return options;
}

// What the application saw of one connection.
struct Seen {
  std::optional<std::string> greeting;
  std::vector<std::string> requests;
};

class ScriptedApp;

// The server end of one connection, as the script of that connection uses it.
class Session {
 public:
  Session(HANDLE pipe, ScriptedApp& app, std::size_t connection)
      : stream_(pipe), app_(app), connection_(connection) {}

  // Reads the greeting frame; false when the host closed first.
  bool take_greeting();
  // The next request; nullopt when the host closed its end.
  std::optional<std::string> take_request();
  // Raw bytes; a failure is ignored, as a dying application would.
  void send(std::string_view bytes) { (void)write_all(stream_, bytes); }
  void reply(std::string_view body) { send(frame_bytes(body)); }

 private:
  std::optional<std::string> take_frame() {
    FrameBody body;
    auto read = read_frame(stream_, body);
    if (!read || *read == FrameRead::end_of_stream) return std::nullopt;
    return std::string(body.view());
  }

  HandleStream stream_;
  ScriptedApp& app_;
  std::size_t connection_;
};

// What one connection does before the application dies: the server end is closed as soon as
// the script returns, with nothing flushed or disconnected first, as when its process is
// killed.
using ConnectionScript = std::function<void(Session&)>;

// Accepts the greeting and answers "re:" and each request until the host closes.
void echo(Session& session) {
  if (!session.take_greeting()) return;
  session.reply(ACCEPT);
  while (auto request = session.take_request()) session.reply("re:" + *request);
}

// An application that serves one connection per script, in order, on a thread of its own.
// While a script runs, the next instance waits already, as an application restarted at once
// would; after the last script the pipe is gone.
class ScriptedApp {
 public:
  ScriptedApp(std::wstring path, std::vector<ConnectionScript> scripts)
      : path_(std::move(path)), scripts_(std::move(scripts)) {
    UniqueFileHandle first = create_instance();
    if (!first) return;
    ready_ = true;
    thread_ = std::thread([this, first = std::move(first)]() mutable { serve(std::move(first)); });
  }

  ~ScriptedApp() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // A thread that waits for a client is woken by one.
    while (thread_.joinable() && !wait([&] { return finished_; }, 50ms)) {
      const UniqueFileHandle poke(::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
    }
    if (thread_.joinable()) thread_.join();
  }

  ScriptedApp(const ScriptedApp&) = delete;
  ScriptedApp& operator=(const ScriptedApp&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits until `count` connections have run their script and died.
  [[nodiscard]] bool wait_until_killed(std::size_t count) {
    return wait([&] { return killed_ >= count; }, DEFAULT_WAIT);
  }

 private:
  friend class Session;

  UniqueFileHandle create_instance() const {
    return UniqueFileHandle(::CreateNamedPipeW(
        path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr));
  }

  template <class Done>
  bool wait(Done done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

  void serve(UniqueFileHandle instance) {
    for (std::size_t k = 0; k < scripts_.size() && instance; ++k) {
      const BOOL connected = ::ConnectNamedPipe(instance.get(), nullptr);
      const DWORD code = connected ? 0 : ::GetLastError();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      if (code != 0 && code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) break;
      UniqueFileHandle next;
      if (k + 1 < scripts_.size()) next = create_instance();
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back();
      }
      Session session(instance.get(), *this, k);
      scripts_[k](session);
      instance.reset();
      {
        std::lock_guard lock(mutex_);
        ++killed_;
        changed_.notify_all();
      }
      instance = std::move(next);
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  void record_greeting(std::size_t connection, std::string body) {
    std::lock_guard lock(mutex_);
    seen_[connection].greeting = std::move(body);
  }

  void record_request(std::size_t connection, std::string body) {
    std::lock_guard lock(mutex_);
    seen_[connection].requests.push_back(std::move(body));
  }

  const std::wstring path_;
  const std::vector<ConnectionScript> scripts_;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::size_t killed_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

bool Session::take_greeting() {
  auto body = take_frame();
  if (body) app_.record_greeting(connection_, *body);
  return body.has_value();
}

std::optional<std::string> Session::take_request() {
  auto body = take_frame();
  if (body) app_.record_request(connection_, *body);
  return body;
}

std::string length_field(std::size_t length) {
  return frame_bytes(std::string(length, ' ')).substr(0, 4);
}

struct KillCase {
  const char* where;
  ConnectionScript first_connection;
  bool comes_back;                   // a fresh instance serves the connections after the kill
  std::vector<std::string> replies;  // to the frames "one", "two" and "three"
  std::vector<std::vector<std::string>> requests;  // seen on each connection
};

TEST(ApplicationFaults, KilledAtEachPointOfTheExchanges) {
  const std::string large_reply_part(600'000, 'p');
  const KillCase cases[] = {
      {"right after the open",
       [](Session&) {},
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{}, {"two", "three"}}},
      {"after reading the greeting",
       [](Session& s) { (void)s.take_greeting(); },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{}, {"two", "three"}}},
      {"inside the greeting reply's length field",
       [](Session& s) {
         if (s.take_greeting()) s.send(length_field(ACCEPT.size()).substr(0, 2));
       },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{}, {"two", "three"}}},
      {"inside the greeting reply's body",
       [](Session& s) {
         if (s.take_greeting()) s.send(frame_bytes(ACCEPT).substr(0, 9));
       },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{}, {"two", "three"}}},
      {"after accepting the greeting",
       [](Session& s) {
         if (s.take_greeting()) s.reply(ACCEPT);
       },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{}, {"two", "three"}}},
      {"inside the reply's length field",
       [](Session& s) {
         if (!s.take_greeting()) return;
         s.reply(ACCEPT);
         if (s.take_request()) s.send(length_field(5).substr(0, 3));
       },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{"one"}, {"two", "three"}}},
      {"inside a large reply's body",
       [&](Session& s) {
         if (!s.take_greeting()) return;
         s.reply(ACCEPT);
         if (s.take_request()) s.send(length_field(MAX_FRAME_LEN) + large_reply_part);
       },
       true,
       {UNAVAILABLE, "re:two", "re:three"},
       {{"one"}, {"two", "three"}}},
      {"between frames, restarted",
       [](Session& s) {
         if (!s.take_greeting()) return;
         s.reply(ACCEPT);
         if (auto request = s.take_request()) s.reply("re:" + *request);
       },
       true,
       {"re:one", UNAVAILABLE, "re:three"},
       {{"one"}, {"three"}}},
      {"between frames, for good",
       [](Session& s) {
         if (!s.take_greeting()) return;
         s.reply(ACCEPT);
         if (auto request = s.take_request()) s.reply("re:" + *request);
       },
       false,
       {"re:one", UNAVAILABLE, UNAVAILABLE},
       {{"one"}}},
  };
  int variant = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.where);
    const std::wstring component = unique_component(++variant);
    std::vector<ConnectionScript> scripts{c.first_connection};
    if (c.comes_back) scripts.push_back(echo);
    ScriptedApp app(path_of(component), scripts);
    ASSERT_TRUE(app.ready());
    HostProcess host(host_options(component));
    ASSERT_TRUE(host.started());

    const std::string requests[] = {"one", "two", "three"};
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      host.write_frame(requests[i]);
      const auto reply = host.read_frame();
      ASSERT_TRUE(reply.has_value()) << "no reply to frame " << requests[i];
      EXPECT_EQ(*reply, c.replies[i]) << "frame " << requests[i];
      // The next frame meets the application only once this connection has died.
      if (i == 0) {
        ASSERT_TRUE(app.wait_until_killed(1));
      }
    }
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0u);
    EXPECT_EQ(host.stderr_data(), "") << "errors of the link are never shown";
    EXPECT_EQ(host.unread_stdout(), "");

    const std::vector<Seen> seen = app.seen();
    ASSERT_EQ(seen.size(), c.requests.size()) << "connections";
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k].requests, c.requests[k]) << "requests of connection " << k + 1;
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
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    HANDLE errors_read = nullptr;
    HANDLE errors_write = nullptr;
    if (!::CreatePipe(&input_read, &input_write, &inherit, 0)) return;
    const UniqueFileHandle child_input(input_read);
    input_ = UniqueFileHandle(input_write);
    if (!::CreatePipe(&errors_read, &errors_write, &inherit, 0)) return;
    const UniqueFileHandle child_errors(errors_write);
    UniqueFileHandle our_errors(errors_read);
    ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(our_errors.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input.get();
    startup.hStdOutput = INVALID_HANDLE_VALUE;
    startup.hStdError = child_errors.get();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info)) {
      return;
    }
    ::CloseHandle(info.hThread);
    process_ = UniqueKernelHandle(info.hProcess);
    errors_ = std::make_unique<StreamCollector>(std::move(our_errors));
  }

  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return process_.valid(); }

  // Waits until standard error holds `text`.
  [[nodiscard]] bool wait_for_line(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (errors_ && errors_->data().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends the process at once, wherever it is.
  void kill() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 9);
      ::WaitForSingleObject(process_.get(), 10'000);
    }
  }

 private:
  UniqueKernelHandle process_;
  UniqueFileHandle input_;
  std::unique_ptr<StreamCollector> errors_;
};

std::wstring app_stub_command(const std::wstring& component, std::wstring_view options) {
  return L"\"" + program_folder() + L"tarnwick_app_stub.exe\" --pipe " + path_of(component) + L" " +
         std::wstring(options);
}

TEST(ApplicationFaults, ProcessKilledWhileTheHostWaitsForItsReply) {
  const std::wstring component = unique_component();
  auto silent = std::make_unique<ChildProcess>(app_stub_command(component, L"--reply never"));
  ASSERT_TRUE(silent->started());
  ASSERT_TRUE(silent->wait_for_line("serving"));
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  host.write_frame("one");
  ASSERT_TRUE(silent->wait_for_line("request 1: one")) << "the request reached the application";
  EXPECT_EQ(host.read_frame(300ms), std::nullopt) << "the host waits without a time limit";
  silent->kill();
  EXPECT_EQ(host.read_frame(), UNAVAILABLE);

  ChildProcess echoing(app_stub_command(component, L""));
  ASSERT_TRUE(echoing.started());
  ASSERT_TRUE(echoing.wait_for_line("serving"));
  host.write_frame("two");
  EXPECT_EQ(host.read_frame(), "two");
  ASSERT_TRUE(echoing.wait_for_line("request 1: two")) << "a new connection, a new count";
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u);
  EXPECT_EQ(host.stderr_data(), "");
}

// The stand-in application on this test's own pipe, answering "re:" and the request.
app_stub::Options echoing_stub(const std::wstring& component) {
  app_stub::Options options;
  options.pipe_path = path_of(component);
  options.answer = [](std::string_view request) { return "re:" + std::string(request); };
  return options;
}

std::vector<std::string> requests_seen(const app_stub::AppStub& app) {
  std::vector<std::string> all;
  for (const auto& connection : app.connections()) {
    all.insert(all.end(), connection.requests.begin(), connection.requests.end());
  }
  return all;
}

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
  EXPECT_EQ(connections.size(), 24u) << "one connection per life of the application";
  for (const auto& connection : connections) EXPECT_EQ(connection.greeting, GREETING);
}

TEST(BrowserFaults, InputTrickledOneByteAtATime) {
  const std::wstring component = unique_component();
  app_stub::AppStub app(echoing_stub(component));
  ASSERT_TRUE(app.start().has_value());
  HostProcess host(host_options(component));
  ASSERT_TRUE(host.started());

  const std::string bodies[] = {"{\"n\":1}", "", std::string(300, '\n'),
                                std::string("\x00\x01\x02", 3)};
  for (const std::string& body : bodies) {
    const std::string frame = frame_bytes(body);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i + 1 == frame.size()) {
        EXPECT_EQ(host.read_frame(50ms), std::nullopt) << "a reply before the frame was whole";
      }
      host.write(frame.substr(i, 1));
      std::this_thread::sleep_for(1ms);  // so that each byte arrives on its own
    }
    EXPECT_EQ(host.read_frame(), "re:" + body);
  }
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
  options.answer = [](std::string_view request) { return std::string(request); };
  app_stub::AppStub app(options);
  ASSERT_TRUE(app.start().has_value());
  auto host_setup = host_options(component);
  host_setup.close_stdout_after = 4 + 300'000;
  HostProcess host(host_setup);
  ASSERT_TRUE(host.started());

  host.write_frame(std::string(MAX_FRAME_LEN, 'L'));
  EXPECT_EQ(host.wait_exit(), 1u);
  const std::string line = host.stderr_data();
  EXPECT_TRUE(line.starts_with("Error: Os { code: 109, kind: BrokenPipe, message: \"") ||
              line.starts_with("Error: Os { code: 232, kind: BrokenPipe, message: \""))
      << line;
  EXPECT_TRUE(line.ends_with("\" }\n") && line.find('\n') == line.size() - 1) << line;
  EXPECT_EQ(host.stdout_data().size(), 4u + 300'000u) << "what was read before the close";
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

  host.write_frame("one");
  ASSERT_EQ(host.read_frame(), "re:one");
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
  EXPECT_EQ(requests_seen(app), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace tarnwick::testing
