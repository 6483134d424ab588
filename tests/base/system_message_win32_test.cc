/*
 * Checks the texts Windows gives for error codes, and the bytes report_error writes to standard
 * error. The lookups run against the real system, so they test the shape of a text more than its
 * wording. For the output, a fixture puts a pipe in place of standard error; a test reports one
 * error, then calls captured() once to end the redirection and read the bytes back.
 */
#include "base/system_message_win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error_text.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"

namespace tarnwick {
namespace {

bool ends_in_ascii_whitespace(std::string_view text) {
  return !text.empty() && std::string_view(" \t\n\f\r").find(text.back()) != std::string_view::npos;
}

TEST(SystemMessage, KnownCodeGivesTheSystemTextWithoutItsLineEnd) {
  const std::string text = system_message(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(text.starts_with("OS Error ")) << text;
  EXPECT_FALSE(ends_in_ascii_whitespace(text)) << '"' << text << '"';
}

TEST(SystemMessage, NtstatusCodeIsLookedUpInNtdll) {
  // Wine's NTDLL has no message table, so the lookup there fails with
  // ERROR_RESOURCE_TYPE_NOT_FOUND; the system table would have failed with 317 instead.
  const std::string text = system_message(0x10000002);
  // Either outcome is right: the failure text where the lookup finds no message, otherwise a real
  // text that has been trimmed.
  if (text.starts_with("OS Error ")) {
    EXPECT_EQ(text, "OS Error 268435458 (FormatMessageW() returned error 1813)");
  } else {
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(ends_in_ascii_whitespace(text)) << '"' << text << '"';
  }
}

TEST(SystemMessage, UnknownCodeNamesTheFormatMessageFailure) {
  const std::string text = system_message(0x0FFFFFFF);
  const std::string_view prefix = "OS Error 268435455 (FormatMessageW() returned error ";
  ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(")")) << text;
  // Cuts out what lies between the prefix and the closing parenthesis, for example "317", which
  // must be digits alone.
  const std::string_view failure =
      std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1);
  EXPECT_FALSE(failure.empty()) << text;
  EXPECT_EQ(failure.find_first_not_of("0123456789"), std::string_view::npos) << text;
}

// Points standard error at a pipe for the length of a test.
class RedirectedStandardError : public testing::Test {
 protected:
  void SetUp() override {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // Size 0 asks for the default buffer. Nothing reads until captured(), so a test's output must
    // fit in it or the write would block.
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0)) << ::GetLastError();
    read_end_ = UniqueFileHandle(read_end);
    write_end_ = UniqueFileHandle(write_end);
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, write_end));
  }
  // Also covers a test that stops before it reaches captured(); after captured() it sets the same
  // handle again.
  void TearDown() override { ::SetStdHandle(STD_ERROR_HANDLE, saved_); }

  // Everything written so far; ends the redirection.
  std::string captured() {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    // The read end reports the end of data only once the write end is closed; left open,
    // read_to_end would wait forever. Standard error is restored first so that it does not name a
    // closed handle.
    write_end_.reset();
    HandleStream captured(read_end_.get());
    std::string bytes;
    (void)read_to_end(captured, bytes);
    return bytes;
  }

  UniqueFileHandle read_end_;
  UniqueFileHandle write_end_;
  HANDLE saved_ = nullptr;
};

TEST_F(RedirectedStandardError, CustomErrorIsWrittenAsUtf8Bytes) {
  report_error(IoError::custom(ErrorKind::InvalidData, "caf\u00e9 \"x\""));
  EXPECT_EQ(captured(), "Error: Custom { kind: InvalidData, error: \"caf\u00e9 \\\"x\\\"\" }\n");
}

TEST_F(RedirectedStandardError, OsErrorCarriesTheSystemTextAndOneLineFeed) {
  const IoError error = IoError::from_os(ERROR_BROKEN_PIPE);
  report_error(error);
  const std::string line = captured();
  // The expected text is asked of the system because it varies with the Windows language.
  EXPECT_EQ(line, "Error: Os { code: 109, kind: BrokenPipe, message: " +
                      quote_text(system_message(ERROR_BROKEN_PIPE)) + " }\n");
  // The first line feed being the last character means there is just one.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnwick
