/*
 * Builds the error values and gives them their kinds and names. Two constant tables drive it: one
 * is searched by Win32 code to find a kind, the other is indexed by kind to find a name. Errors
 * are made through the four factories, which fix the form and leave the fields that form does not
 * use at 0 or empty. The kind is settled at construction, so later tests of it need no lookup.
 */
#include "base/io_error.h"

#include <array>
#include <utility>

namespace tarnwick {

namespace {

// Position is the key: NotFound is 0 and comes first, BrokenPipe is 11, Uncategorized is 43 and
// comes last. A new kind needs its name at the same place here. A name left out shifts those after
// it and leaves the last entry empty, without a compile error.
constexpr std::array<std::string_view, ERROR_KIND_COUNT> KIND_NAMES = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "TooManyOpenFiles",
    "InputOutputError",
    "Other",
    "Uncategorized",
};

struct CodeKind {
  std::uint32_t code;
  ErrorKind kind;
};

// Changing a row can change control flow, not just the report: read_handle treats the BrokenPipe
// codes as end of data. No row yields Interrupted, so read_exact and write_all do not repeat a
// call that failed with an OS code.
constexpr CodeKind CODE_KINDS[] = {
    {2, ErrorKind::NotFound},
    {3, ErrorKind::NotFound},
    {15, ErrorKind::NotFound},
    {53, ErrorKind::NotFound},
    {67, ErrorKind::NotFound},
    {5, ErrorKind::PermissionDenied},
    {10013, ErrorKind::PermissionDenied},
    {10061, ErrorKind::ConnectionRefused},
    {10054, ErrorKind::ConnectionReset},
    {1232, ErrorKind::HostUnreachable},
    {10065, ErrorKind::HostUnreachable},
    {1231, ErrorKind::NetworkUnreachable},
    {10051, ErrorKind::NetworkUnreachable},
    {10053, ErrorKind::ConnectionAborted},
    {10057, ErrorKind::NotConnected},
    {10048, ErrorKind::AddrInUse},
    {10049, ErrorKind::AddrNotAvailable},
    {10050, ErrorKind::NetworkDown},
    {109, ErrorKind::BrokenPipe},
    {232, ErrorKind::BrokenPipe},
    {10058, ErrorKind::BrokenPipe},
    {80, ErrorKind::AlreadyExists},
    {183, ErrorKind::AlreadyExists},
    {10035, ErrorKind::WouldBlock},
    {267, ErrorKind::NotADirectory},
    {336, ErrorKind::IsADirectory},
    {145, ErrorKind::DirectoryNotEmpty},
    {19, ErrorKind::ReadOnlyFilesystem},
    {1921, ErrorKind::FilesystemLoop},
    {87, ErrorKind::InvalidInput},
    {131, ErrorKind::InvalidInput},
    {10022, ErrorKind::InvalidInput},
    {121, ErrorKind::TimedOut},
    {258, ErrorKind::TimedOut},
    {594, ErrorKind::TimedOut},
    {995, ErrorKind::TimedOut},
    {1053, ErrorKind::TimedOut},
    {1121, ErrorKind::TimedOut},
    {1460, ErrorKind::TimedOut},
    {5910, ErrorKind::TimedOut},
    {7012, ErrorKind::TimedOut},
    {7040, ErrorKind::TimedOut},
    {8014, ErrorKind::TimedOut},
    {8226, ErrorKind::TimedOut},
    {9705, ErrorKind::TimedOut},
    {10060, ErrorKind::TimedOut},
    {13805, ErrorKind::TimedOut},
    {15402, ErrorKind::TimedOut},
    {15403, ErrorKind::TimedOut},
    {39, ErrorKind::StorageFull},
    {112, ErrorKind::StorageFull},
    {132, ErrorKind::NotSeekable},
    {1295, ErrorKind::QuotaExceeded},
    {10069, ErrorKind::QuotaExceeded},
    {223, ErrorKind::FileTooLarge},
    {170, ErrorKind::ResourceBusy},
    {1131, ErrorKind::Deadlock},
    {17, ErrorKind::CrossesDevices},
    {1142, ErrorKind::TooManyLinks},
    {123, ErrorKind::InvalidFilename},
    {161, ErrorKind::InvalidFilename},
    {206, ErrorKind::InvalidFilename},
    {120, ErrorKind::Unsupported},
    {8, ErrorKind::OutOfMemory},
    {14, ErrorKind::OutOfMemory},
    {4, ErrorKind::TooManyOpenFiles},
    {10024, ErrorKind::TooManyOpenFiles},
    {1117, ErrorKind::InputOutputError},
};

}  // namespace

// The index is not checked, so `kind` must be one of the declared enumerators.
std::string_view error_kind_name(ErrorKind kind) {
  return KIND_NAMES[static_cast<std::size_t>(kind)];
}

// A linear search in which the first match wins. Code 5 gives PermissionDenied; 231 has no row and
// gives Uncategorized, which is why a busy pipe has to be recognised by its code.
ErrorKind kind_from_os_code(std::uint32_t code) {
  for (const auto& entry : CODE_KINDS) {
    if (entry.code == code) return entry.kind;
  }
  return ErrorKind::Uncategorized;
}

// The code is kept beside the kind because the mapping loses detail: 2 and 3 both become NotFound.
IoError IoError::from_os(std::uint32_t code) {
  return IoError(Form::os, kind_from_os_code(code), code, {});
}

IoError IoError::fixed(ErrorKind kind, std::string_view message) {
  return IoError(Form::fixed_message, kind, 0, std::string(message));
}

// The form matters as well as the kind: is_other_user_refusal accepts a custom PermissionDenied
// but not the one from_os makes for code 5.
IoError IoError::custom(ErrorKind kind, std::string message) {
  return IoError(Form::custom, kind, 0, std::move(message));
}

IoError IoError::of_kind(ErrorKind kind) {
  return IoError(Form::kind_only, kind, 0, {});
}

std::optional<std::uint32_t> IoError::os_code() const {
  // The form is tested rather than the code, since the other forms store 0, which would otherwise
  // pass for a system code.
  if (form_ != Form::os) return std::nullopt;
  return code_;
}

}  // namespace tarnwick
