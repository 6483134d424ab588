// The real host started exactly as each browser starts it on Windows: Chrome through cmd.exe
// and two overlapped named pipes of its own, Firefox suspended in a job with synchronous
// pipes, and launchers that hand over overlapped handles. The stand-in application serves the
// pipe from this test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_stub/app_stub.h"
#include "base/system_message_win32.h"
#include "support/fake_streams.h"
#include "support/host_process_win32.h"
#include "support/stand_in_relay_win32.h"

namespace tarnwick::testing {
namespace {

using app_stub::AppStub;

const std::wstring CHROME_ORIGIN = L"chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/";
// Firefox passes the manifest's full path; a blank in it must survive the quoting.
const std::wstring FIREFOX_MANIFEST =
    L"C:\\Users\\Zo\u00eb Smith\\AppData\\Roaming\\Tarnwick\\com.tarnwick.nmh.firefox.json";

struct Row {
  const char* what;
  StartMode mode;
  std::vector<std::wstring> arguments;
  std::string caller;
  // Chrome's cmd.exe shares its standard error with the host.
  bool through_cmd;
  // What the browser gives a host once its input has closed.
  std::chrono::milliseconds grace;
};

const Row ROWS[] = {
    {"through cmd.exe",
     StartMode::chrome_cmd,
     {CHROME_ORIGIN, L"--parent-window=0"},
     "chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/",
     true,
     2s},
    {"directly",
     StartMode::chrome_direct,
     {CHROME_ORIGIN, L"--parent-window=0"},
     "chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/",
     false,
     2s},
    {"in a job",
     StartMode::firefox,
     {FIREFOX_MANIFEST, L"tarnwick@example.com"},
     "tarnwick@example.com",
     false,
     3s},
    {"with overlapped handles",
     StartMode::overlapped,
     {CHROME_ORIGIN},
     "chrome-extension://ljdhjjgofighkmlgenjgfibidmnpbjio/",
     false,
     2s},
};

const Row& row_of(StartMode mode) {
  return *std::ranges::find(ROWS, mode, &Row::mode);
}

std::string describe(const IoError& error) {
  return describe_error(error);
}

// Wine starts its own services on demand, as children of whichever process first needs them;
// they run until the Wine server ends and are none of the launch's doing.
bool is_wine_service(std::wstring_view executable) {
  constexpr std::wstring_view SERVICES[] = {L"services.exe", L"winedevice.exe", L"plugplay.exe",
                                            L"svchost.exe",  L"rpcss.exe",      L"explorer.exe"};
  return std::ranges::any_of(SERVICES, [&](std::wstring_view service) {
    return executable.size() == service.size() &&
           std::equal(executable.begin(), executable.end(), service.begin(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
  });
}

// Every process below `root` while it runs, held open so that its end can be seen later. Below
// the test process that is the launched process, the host, and the console host that Wine
// starts for a console program without a console.
class ProcessTree {
 public:
  explicit ProcessTree(DWORD root) {
    std::vector<DWORD> parents{root};
    while (!parents.empty()) {
      const DWORD parent = parents.back();
      parents.pop_back();
      for (auto& child : child_processes(parent)) {
        if (is_wine_service(child.executable)) continue;
        UniqueKernelHandle handle(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.id));
        if (!handle) continue;  // ended meanwhile
        parents.push_back(child.id);
        members_.push_back({std::move(child), std::move(handle)});
      }
    }
  }

  [[nodiscard]] bool contains(DWORD id) const {
    return std::ranges::any_of(members_, [&](const auto& m) { return m.entry.id == id; });
  }

  [[nodiscard]] std::string listing() const {
    std::string out;
    for (const auto& m : members_) {
      out += std::to_string(m.entry.id) + " ";
      for (const wchar_t c : m.entry.executable)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      out += "; ";
    }
    return out;
  }

  // The processes that still run after `limit`.
  [[nodiscard]] std::string still_running(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (const auto& m : members_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (::WaitForSingleObject(m.handle.get(), static_cast<DWORD>(std::max(left.count(), 0LL))) !=
          WAIT_OBJECT_0) {
        out += std::to_string(m.entry.id) + " ";
      }
    }
    return out;
  }

 private:
  struct Member {
    ProcessEntry entry;
    UniqueKernelHandle handle;
  };
  std::vector<Member> members_;
};

// What the launcher writes to standard error for a program that writes nothing.
std::string stderr_of_silent_program(StartMode mode) {
  HostProcess::Options options;
  options.executable = program_folder() + L"tarnwick_test_silent.exe";
  options.launcher = mode;
  HostProcess silent(std::move(options));
  if (!silent.started()) return "<not started: " + describe(*silent.launch_error()) + ">";
  silent.close_stdin();
  if (silent.wait_exit() != 0u) return "<did not end with 0>";
  return silent.stderr_data();
}

// A stand-in application on a pipe of its own, echoing, and a host started by a launcher.
class LaunchedRelay : public StandInRelay {
 public:
  explicit LaunchedRelay(const Row& row, app_stub::Options options = {})
      : StandInRelay(launched_by(row), std::move(options), L"launch") {}

  [[nodiscard]] std::string why_not_ready() {
    if (!app_started()) return "the stand-in did not start";
    if (host().launch_error()) return "launch failed: " + describe(*host().launch_error());
    return "";
  }

 private:
  static HostProcess::Options launched_by(const Row& row) {
    HostProcess::Options host_options;
    host_options.launcher = row.mode;
    host_options.arguments = row.arguments;
    return host_options;
  }
};

TEST(BrowserLaunchProcess, FramesCrossUnchangedAndTheHostEndsWithNothingLeftRunning) {
  std::map<StartMode, std::string> silent_stderr;
  for (const Row& row : ROWS) {
    silent_stderr[row.mode] = stderr_of_silent_program(row.mode);
  }
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    LaunchedRelay relay(row);
    ASSERT_TRUE(relay.ready()) << relay.why_not_ready();
    if (row.mode == StartMode::chrome_cmd) {
      EXPECT_NE(relay.host().process_id(), relay.host().tracked_process_id())
          << "the host runs as cmd.exe's child";
    }

    const std::string small = R"({"text":"zo\u00eb","n":[1,2,3]})";
    const std::string non_ascii = "{\"text\":\"zo\xC3\xAB \xF0\x9F\x98\x80\"}";
    const std::string largest = "\"" + std::string(1'048'574, 'L') + "\"";
    ASSERT_EQ(largest.size(), 1'048'576u);
    EXPECT_EQ(relay.exchange(small), small);
    const ProcessTree tree(::GetCurrentProcessId());
    EXPECT_TRUE(tree.contains(relay.host().tracked_process_id())) << tree.listing();
    EXPECT_TRUE(tree.contains(relay.host().process_id())) << tree.listing();
    EXPECT_EQ(hex(relay.exchange(non_ascii)), hex(non_ascii));
    EXPECT_EQ(relay.exchange(""), "");
    const std::string reply = relay.exchange(largest);
    EXPECT_EQ(reply.size(), largest.size());
    EXPECT_TRUE(reply == largest) << "the largest frame came back changed";

    // The length field and the body a byte at a time, each byte in a write of its own.
    const std::string trickled = R"({"t":"trickled","pieces":"one byte each"})";
    const std::string frame = length_field(trickled.size()) + trickled;
    for (const char byte : frame) {
      relay.host().write(std::string(1, byte));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(relay.host().read_frame(), trickled);
    EXPECT_EQ(relay.requests_seen(),
              (std::vector<std::string>{small, non_ascii, "", largest, trickled}));

    const auto connections = relay.app().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(hex(connections[0].greeting.value_or("<none>")),
              hex(R"({"caller":")" + row.caller + R"(","t":"nmh_hello"})"));

    // Standard input closes between frames: the host's own exit, not the browser's kill.
    relay.host().close_stdin();
    EXPECT_EQ(relay.host().wait_exit(), 0u);
    EXPECT_EQ(hex(relay.host().stderr_data()), hex(row.through_cmd ? silent_stderr[row.mode] : ""))
        << "stderr: " << relay.host().stderr_data();
    EXPECT_EQ(relay.host().unread_stdout(), "");

    const auto stopped = relay.host().stop_like_browser(row.grace);
    ASSERT_TRUE(stopped.has_value()) << describe(stopped.error());
    EXPECT_TRUE(stopped->ended_by_itself);
    EXPECT_EQ(stopped->exit_code, 0u);
    EXPECT_EQ(tree.still_running(DEFAULT_WAIT), "") << "of the test's children: " << tree.listing();
  }
}

TEST(BrowserLaunchProcess, AFrameOverTheLimitEndsTheHostWithStatus1AndReachesNoApplication) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    LaunchedRelay relay(row);
    ASSERT_TRUE(relay.ready()) << relay.why_not_ready();
    relay.host().write(length_field(1'048'577) + "{}");
    EXPECT_EQ(relay.host().wait_exit(), 1u);
    EXPECT_NE(relay.host().stderr_data().find(
                  R"(Error: Custom { kind: InvalidData, error: "frame too large" })"),
              std::string::npos)
        << relay.host().stderr_data();
    EXPECT_EQ(relay.host().unread_stdout(), "");
    EXPECT_TRUE(relay.requests_seen().empty());
  }
}

TEST(BrowserLaunchProcess, StandardErrorOfASilentProgramIsOnlyWhatTheLauncherWrites) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    const std::string written = stderr_of_silent_program(row.mode);
    if (row.through_cmd) {
      // Wine's cmd.exe reports its redirection to a pipe on standard error; Windows' does not.
      EXPECT_TRUE(written == "" || written == "Invalid function.\r\n\r\n") << hex(written);
    } else {
      EXPECT_EQ(hex(written), "");
    }
  }
}

// A host that waits for the application's reply reads no standard input, so closing it does
// not end the host; each browser then terminates what it tracks.
TEST(BrowserLaunchProcess, StopTerminatesWhatTheBrowserTracks) {
  struct Case {
    StartMode mode;
    DWORD exit_code;
    // Chrome terminates cmd.exe, not the host: the host goes on until the wait ends.
    bool host_outlives_the_stop;
  };
  const Case cases[] = {
      {StartMode::chrome_cmd, 1, true},
      // Started directly, the host is what Chrome tracks.
      {StartMode::chrome_direct, 1, false},
      {StartMode::firefox, 0x7F, false},
      {StartMode::overlapped, 1, false},
  };
  for (const Case& c : cases) {
    const Row& row = row_of(c.mode);
    SCOPED_TRACE(row.what);
    app_stub::Options options;
    options.reply = app_stub::Reply::never;
    LaunchedRelay relay(row, options);
    ASSERT_TRUE(relay.ready()) << relay.why_not_ready();
    relay.host().write_frame("waits");
    ASSERT_TRUE(relay.app().wait_for_requests(1, DEFAULT_WAIT));
    const ProcessTree tree(::GetCurrentProcessId());
    ASSERT_TRUE(tree.contains(relay.host().process_id())) << tree.listing();

    const auto stopped = relay.host().stop_like_browser(300ms);
    ASSERT_TRUE(stopped.has_value()) << describe(stopped.error());
    EXPECT_FALSE(stopped->ended_by_itself);
    EXPECT_EQ(stopped->exit_code, c.exit_code);

    const HANDLE host = relay.host().process();
    // The host that outlives the stop waits for a reply that never comes, so any time shows it.
    EXPECT_EQ(::WaitForSingleObject(
                  host, c.host_outlives_the_stop ? 500 : static_cast<DWORD>(DEFAULT_WAIT.count())),
              c.host_outlives_the_stop ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    // The application going away ends the host's wait; its reply then meets a closed output.
    relay.app().stop();
    EXPECT_EQ(relay.host().wait_exit().has_value(), true);
    EXPECT_EQ(tree.still_running(DEFAULT_WAIT), "") << tree.listing();
  }
}

TEST(BrowserLaunchProcess, MissingHostIsALaunchErrorOrAnEarlyEndThroughCmd) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    browser_launch::HostLaunch launch;
    launch.host_path = program_folder() + L"no such host.exe";
    launch.arguments = row.arguments;
    auto launched = browser_launch::launch(row.mode, launch);
    if (!row.through_cmd) {
      ASSERT_FALSE(launched.has_value());
      EXPECT_EQ(launched.error().kind(), ErrorKind::NotFound) << describe(launched.error());
      continue;
    }
    // cmd.exe opens both pipes before it looks for the program, so the launch succeeds and
    // the browser then reads the end of the host's output.
    ASSERT_TRUE(launched.has_value()) << describe(launched.error());
    char buffer[16];
    const auto read = browser_launch::read_some(launched->stdout_end, buffer, DEFAULT_WAIT);
    ASSERT_TRUE(read.has_value()) << describe(read.error());
    EXPECT_EQ(*read, 0u);
    const auto stopped = browser_launch::stop_like_browser(*launched, DEFAULT_WAIT);
    ASSERT_TRUE(stopped.has_value()) << describe(stopped.error());
    EXPECT_TRUE(stopped->ended_by_itself);
    EXPECT_NE(stopped->exit_code, 0u);
  }
}

TEST(BrowserLaunchProcess, ReadWaitsNoLongerThanItsLimitAndLosesNothing) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.what);
    browser_launch::HostLaunch launch;
    launch.host_path = host_executable();
    launch.arguments = row.arguments;
    launch.environment =
        environment_block({{L"TARNWICK_IPC_DIR", unique_pipe_component(L"launch")}});
    auto launched = browser_launch::launch(row.mode, launch);
    ASSERT_TRUE(launched.has_value()) << describe(launched.error());
    char buffer[64];
    const auto nothing = browser_launch::read_some(launched->stdout_end, buffer, 200ms);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().kind(), ErrorKind::TimedOut);

    // No application: the frame is answered with the error reply, whole after the time-out.
    const std::string frame = length_field(2) + "{}";
    ASSERT_TRUE(browser_launch::write_all(launched->stdin_end, frame).has_value());
    std::string reply;
    const std::string expected = R"({"code":"unavailable","t":"error"})";
    while (reply.size() < 4 + expected.size()) {
      const auto got = browser_launch::read_some(launched->stdout_end, buffer, DEFAULT_WAIT);
      ASSERT_TRUE(got.has_value()) << describe(got.error());
      ASSERT_NE(*got, 0u) << "the host ended early";
      reply.append(buffer, *got);
    }
    EXPECT_EQ(reply, length_field(expected.size()) + expected);
    const auto stopped = browser_launch::stop_like_browser(*launched, DEFAULT_WAIT);
    ASSERT_TRUE(stopped.has_value()) << describe(stopped.error());
    EXPECT_TRUE(stopped->ended_by_itself);
    EXPECT_EQ(stopped->exit_code, 0u);
  }
}

}  // namespace
}  // namespace tarnwick::testing
