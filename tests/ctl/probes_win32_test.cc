// The check's probe of a host start, against a program that answers with a reply of the length
// it is given: under each way of starting it, the probe reads the reply as a browser does, one
// frame of at most 1 MiB, and refuses a longer one on its length alone.
#include "ctl/probes_win32.h"

#include <gtest/gtest.h>

#include "base/system_message_win32.h"
#include "base/wide_text_win32.h"
#include "process/process_win32.h"
#include "wire/frame.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(Win32Probes, TheReplyIsOneFrameOfAtMost1MiBAndALongerOneIsRefusedOnItsLength) {
  struct Case {
    StartMode mode;
    std::uint32_t announced;
  };
  const Case cases[] = {
      {StartMode::chrome_cmd, 1'048'577},
      {StartMode::chrome_direct, 1'048'577},
      {StartMode::firefox, 1'048'577},
      // Exactly 1 MiB is a reply; the largest length is refused all the same.
      {StartMode::chrome_direct, 1'048'576},
      {StartMode::firefox, 4'294'967'295u},
  };
  const std::string program = to_utf8(program_folder() + L"tarnwick_test_reply_of_length.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + ", " +
                 std::to_string(c.announced) + " bytes");
    Win32Probes probes;
    const HostStart start{c.mode, program, {std::to_string(c.announced)}, "caller", 2s};
    const auto run = probes.start_host(start);
    ASSERT_TRUE(run.has_value()) << describe_error(run.error());
    EXPECT_TRUE(run->ended);
    EXPECT_EQ(run->exit_code, 0u) << run->standard_error;
    if (c.announced <= MAX_FRAME_LEN) {
      EXPECT_TRUE(run->answered);
      EXPECT_TRUE(run->reply == std::string(c.announced, 'x')) << run->reply.size() << " bytes";
      EXPECT_EQ(run->too_large_reply, std::nullopt);
    } else {
      EXPECT_FALSE(run->answered);
      EXPECT_EQ(run->too_large_reply, c.announced);
    }
  }
}

}  // namespace
}  // namespace tarnwick
