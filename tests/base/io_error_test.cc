/*
 * Checks the error value that the report is built from: the names of its kinds, the mapping from
 * Windows codes to kinds, and what each form of the error keeps.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ErrorKind, NamesFollowTheDeclaredOrder) {
  EXPECT_EQ(error_kind_name(ErrorKind::NotFound), "NotFound");
  EXPECT_EQ(error_kind_name(ErrorKind::StaleNetworkFileHandle), "StaleNetworkFileHandle");
  EXPECT_EQ(error_kind_name(ErrorKind::ArgumentListTooLong), "ArgumentListTooLong");
  EXPECT_EQ(error_kind_name(ErrorKind::Interrupted), "Interrupted");
  EXPECT_EQ(error_kind_name(ErrorKind::Uncategorized), "Uncategorized");
  // Pins the count, so a change to ERROR_KIND_COUNT fails here until this number is changed as
  // well.
  EXPECT_EQ(ERROR_KIND_COUNT, 44);
}

TEST(ErrorKind, Win32CodesMapToKinds) {
  struct Case {
    std::uint32_t code;
    ErrorKind kind;
  };
  // Several codes share one kind: 109, 232 and 10058 all give BrokenPipe, so the code cannot be
  // recovered from the kind. The last three rows cover the fallback to Uncategorized; 231 lies
  // right beside 232 and must not be taken along with it.
  const Case cases[] = {
      {2, ErrorKind::NotFound},
      {67, ErrorKind::NotFound},
      {5, ErrorKind::PermissionDenied},
      {109, ErrorKind::BrokenPipe},
      {232, ErrorKind::BrokenPipe},
      {10058, ErrorKind::BrokenPipe},
      {183, ErrorKind::AlreadyExists},
      {87, ErrorKind::InvalidInput},
      {995, ErrorKind::TimedOut},
      {15403, ErrorKind::TimedOut},
      {112, ErrorKind::StorageFull},
      {206, ErrorKind::InvalidFilename},
      {8, ErrorKind::OutOfMemory},
      {4, ErrorKind::TooManyOpenFiles},
      {1117, ErrorKind::InputOutputError},
      {1, ErrorKind::Uncategorized},
      {6, ErrorKind::Uncategorized},
      {231, ErrorKind::Uncategorized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_from_os_code(c.code), c.kind) << "code " << c.code;
  }
}

TEST(IoError, FormsKeepWhatTheReportNeeds) {
  const auto os = IoError::from_os(109);
  EXPECT_EQ(os.form(), IoError::Form::os);
  EXPECT_EQ(os.kind(), ErrorKind::BrokenPipe);
  // Comparing the optional with a plain number also fails cleanly when it is empty, with no need
  // to unwrap it first.
  EXPECT_EQ(os.os_code(), 109u);

  const auto custom = IoError::custom(ErrorKind::InvalidData, "frame too large");
  EXPECT_EQ(custom.form(), IoError::Form::custom);
  EXPECT_EQ(custom.message(), "frame too large");
  EXPECT_EQ(custom.os_code(), std::nullopt);
  // Equality takes the form into account, even when kind and message agree, because the two forms
  // are reported with different wording.
  EXPECT_NE(custom, IoError::fixed(ErrorKind::InvalidData, "frame too large"));
}

}  // namespace
}  // namespace tarnwick
