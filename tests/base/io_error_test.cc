#include "base/io_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string_view>

namespace tarnwick {
namespace {

TEST(ErrorKind, EveryKindHasANameOfItsOwnAsTheReportSpellsIt) {
  std::set<std::string_view> names;
  for (int k = 0; k < ERROR_KIND_COUNT; ++k) {
    const std::string_view name = error_kind_name(static_cast<ErrorKind>(k));
    EXPECT_TRUE(!name.empty() && std::isupper(static_cast<unsigned char>(name[0])) &&
                std::ranges::all_of(
                    name, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        << "kind " << k << ": \"" << name << "\"";
    EXPECT_TRUE(names.insert(name).second) << "two kinds are named " << name;
  }
  // The names of the report lines people see, at both ends of the list and between.
  EXPECT_EQ(error_kind_name(ErrorKind::NotFound), "NotFound");
  EXPECT_EQ(error_kind_name(ErrorKind::BrokenPipe), "BrokenPipe");
  EXPECT_EQ(error_kind_name(ErrorKind::InvalidData), "InvalidData");
  EXPECT_EQ(error_kind_name(ErrorKind::WriteZero), "WriteZero");
  EXPECT_EQ(error_kind_name(ErrorKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(error_kind_name(ErrorKind::Uncategorized), "Uncategorized");
}

TEST(ErrorKind, WellKnownWin32CodesMapToTheirMeaning) {
  struct Case {
    std::string_view name;  // as winerror.h calls the code
    std::uint32_t code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"ERROR_FILE_NOT_FOUND", 2, ErrorKind::NotFound},
      {"ERROR_PATH_NOT_FOUND", 3, ErrorKind::NotFound},
      {"ERROR_BAD_NETPATH", 53, ErrorKind::NotFound},
      {"ERROR_ACCESS_DENIED", 5, ErrorKind::PermissionDenied},
      {"ERROR_NOT_ENOUGH_MEMORY", 8, ErrorKind::OutOfMemory},
      {"ERROR_TOO_MANY_OPEN_FILES", 4, ErrorKind::TooManyOpenFiles},
      {"ERROR_FILE_EXISTS", 80, ErrorKind::AlreadyExists},
      {"ERROR_ALREADY_EXISTS", 183, ErrorKind::AlreadyExists},
      {"ERROR_INVALID_PARAMETER", 87, ErrorKind::InvalidInput},
      {"ERROR_DISK_FULL", 112, ErrorKind::StorageFull},
      {"ERROR_INVALID_NAME", 123, ErrorKind::InvalidFilename},
      {"ERROR_DIR_NOT_EMPTY", 145, ErrorKind::DirectoryNotEmpty},
      {"ERROR_DIRECTORY", 267, ErrorKind::NotADirectory},
      {"ERROR_CALL_NOT_IMPLEMENTED", 120, ErrorKind::Unsupported},
      {"WAIT_TIMEOUT", 258, ErrorKind::TimedOut},
      {"ERROR_OPERATION_ABORTED", 995, ErrorKind::TimedOut},
      {"ERROR_IO_DEVICE", 1117, ErrorKind::InputOutputError},
      {"WSAECONNREFUSED", 10061, ErrorKind::ConnectionRefused},
      {"WSAECONNRESET", 10054, ErrorKind::ConnectionReset},
      // The application closed its end of the pipe: both count as end of data.
      {"ERROR_BROKEN_PIPE", 109, ErrorKind::BrokenPipe},
      {"ERROR_NO_DATA", 232, ErrorKind::BrokenPipe},
      // Codes without a kind of their own; portable code asks a busy pipe by its code.
      {"ERROR_INVALID_FUNCTION", 1, ErrorKind::Uncategorized},
      {"ERROR_INVALID_HANDLE", 6, ErrorKind::Uncategorized},
      {"ERROR_PIPE_BUSY", OS_ERROR_PIPE_BUSY, ErrorKind::Uncategorized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_from_os_code(c.code), c.kind) << c.name << " (" << c.code << ")";
  }
}

TEST(ErrorKind, NoCodeMeansTryAgainOrEndOfData) {
  // A read or write is repeated on Interrupted and a frame ends on UnexpectedEof: no failure
  // the system reports may be taken for either. Win32 error codes are 16-bit.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const ErrorKind kind = kind_from_os_code(code);
    ASSERT_NE(kind, ErrorKind::Interrupted) << "code " << code;
    ASSERT_NE(kind, ErrorKind::UnexpectedEof) << "code " << code;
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
