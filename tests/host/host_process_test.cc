// The whole host process, started as a browser starts it, with no application serving.
#include <gtest/gtest.h>

#include "support/fake_streams.h"
#include "support/host_process_win32.h"

namespace tarnwick::testing {
namespace {

const std::string UNAVAILABLE = R"({"code":"unavailable","t":"error"})";

// A pipe name that no application serves.
HostProcess::Options without_application() {
  HostProcess::Options options;
  // With no pipe of this name the open fails for each frame, so the host answers by itself.
  options.environment[L"TARNWICK_IPC_DIR"] = L"no-application-here";
  return options;
}

TEST(HostProcess, AnswersEveryFrameWithTheUnavailableReplyInOrder) {
  HostProcess host(without_application());
  ASSERT_TRUE(host.started());
  // The largest length the host accepts, 0x100000; one byte more is refused in the table of the
  // next test.
  const std::string largest(1'048'576, 'x');
  const std::string bodies[] = {"{\"a\":1}", "", "\n\r\n\x0a", largest, "[2]"};
  for (const auto& body : bodies) {
    host.write_frame(body);
    // Each reply is read before the next frame is written, which ties every reply to its frame and
    // keeps the pipes from filling up.
    auto reply = host.read_frame();
    ASSERT_TRUE(reply.has_value()) << "no reply to a frame of " << body.size() << " bytes";
    EXPECT_EQ(*reply, UNAVAILABLE);
  }
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u);
  EXPECT_EQ(host.unread_stdout(), "");
  EXPECT_EQ(host.stderr_data(), "");
  // The reply is 34 bytes long, 0x22, stored with the lowest byte first.
  EXPECT_EQ(hex(host.stdout_data().substr(0, 4)), "22 00 00 00")
      << "raw bytes, no newline translation";
}

struct EndCase {
  const char* name;
  std::string input;
  // Only complete frames before the end or the error are answered.
  int replies;
  DWORD status;
  std::string stderr_line;
};

TEST(HostProcess, EndOfInputAndFatalInputErrors) {
  // The over-long length is 0x00100001, or 1,048,577, one above the limit, and is refused although
  // only 64 body bytes follow. The last row promises 0x14, or 20, bytes and delivers 10. Explicit
  // string lengths keep the zero bytes in the input.
  const EndCase cases[] = {
      {"empty input", "", 0, 0, ""},
      {"end inside a length field", frame_bytes("a") + std::string("\x02\x00", 2), 1, 0, ""},
      {"length over the limit",
       frame_bytes("a") + std::string("\x01\x00\x10\x00", 4) + std::string(64, 'x'), 1, 1,
       "Error: Custom { kind: InvalidData, error: \"frame too large\" }\n"},
      {"end inside a body", std::string("\x14\x00\x00\x00", 4) + "0123456789", 0, 1,
       "Error: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(without_application());
    ASSERT_TRUE(host.started());
    host.write(c.input);
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), c.status);
    std::string expected;
    for (int i = 0; i < c.replies; ++i) expected += frame_bytes(UNAVAILABLE);
    // Compared as hex so that a mismatch in the binary length fields is readable.
    EXPECT_EQ(hex(host.stdout_data()), hex(expected));
    EXPECT_EQ(host.stderr_data(), c.stderr_line);
  }
}

TEST(HostProcess, ClosedStandardOutputEndsWithTheSystemError) {
  auto options = without_application();
  options.close_stdout_after = 0;
  HostProcess host(options);
  ASSERT_TRUE(host.started());
  // Input stays open on purpose: the failed write of the reply has to end the host without an end
  // of input.
  host.write_frame("{}");
  EXPECT_EQ(host.wait_exit(), 1u);
  const std::string line = host.stderr_data();
  EXPECT_TRUE(line.starts_with("Error: Os { code: 232, kind: BrokenPipe, message: \"") ||
              line.starts_with("Error: Os { code: 109, kind: BrokenPipe, message: \""))
      << line;
  EXPECT_TRUE(line.ends_with("\" }\n")) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << "the system text is trimmed: " << line;
}

TEST(HostProcess, MissingStandardHandles) {
  {
    auto options = without_application();
    options.without_stdin = true;
    HostProcess host(options);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.wait_exit(), 0u) << "no standard input reads as end of input";
    EXPECT_EQ(host.stdout_data(), "");
  }
  {
    auto options = without_application();
    options.without_stdout = true;
    HostProcess host(options);
    ASSERT_TRUE(host.started());
    // Two frames show that the host keeps going after the first reply has nowhere to go.
    host.write_frame("a");
    host.write_frame("b");
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0u) << "writes without standard output count as done";
    EXPECT_EQ(host.stderr_data(), "");
  }
  {
    auto options = without_application();
    options.without_stderr = true;
    HostProcess host(options);
    ASSERT_TRUE(host.started());
    // The length reads as 4,294,967,295, which is over the limit and forces a fatal error with
    // nowhere to report it.
    host.write(std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(host.wait_exit(), 1u) << "the report is dropped, the status stays";
  }
}

TEST(HostProcess, CommandLinesThatAreNotValidUnicodeStillRun) {
  auto options = without_application();
  // Both surrogates are unpaired, one as an argument of its own and one inside the origin. Startup
  // has to get past them and still serve frames.
  options.command_line = L"tarnwick_nmh.exe \xD800 chrome-extension://\xDC00/";
  HostProcess host(options);
  ASSERT_TRUE(host.started());
  host.write_frame("{}");
  EXPECT_EQ(host.read_frame(), UNAVAILABLE);
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0u);
  EXPECT_EQ(host.stderr_data(), "");
}

}  // namespace
}  // namespace tarnwick::testing
