#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Order and spelling are part of the error report.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized,
};

inline constexpr int ERROR_KIND_COUNT = static_cast<int>(ErrorKind::Uncategorized) + 1;

[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);

// Win32 error code to kind; unlisted codes are Uncategorized.
[[nodiscard]] ErrorKind kind_from_os_code(std::uint32_t code);

// The single error value of the system. Its form decides how the report renders it.
class IoError {
 public:
  enum class Form : std::uint8_t {
    os,             // a Win32 error code
    fixed_message,  // a kind with a fixed message of the I/O layer
    custom,         // a kind with a message given when the error was made
    kind_only,
  };

  [[nodiscard]] static IoError from_os(std::uint32_t code);
  [[nodiscard]] static IoError fixed(ErrorKind kind, std::string_view message);
  [[nodiscard]] static IoError custom(ErrorKind kind, std::string message);
  [[nodiscard]] static IoError of_kind(ErrorKind kind);

  [[nodiscard]] Form form() const { return form_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] std::optional<std::uint32_t> os_code() const;
  // Empty for the os and kind_only forms.
  [[nodiscard]] std::string_view message() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Form form, ErrorKind kind, std::uint32_t code, std::string message)
      : form_(form), kind_(kind), code_(code), message_(std::move(message)) {}

  Form form_;
  ErrorKind kind_;
  std::uint32_t code_;
  std::string message_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Win32 codes that portable code tells apart, where no kind does.
inline constexpr std::uint32_t OS_ERROR_PIPE_BUSY = 231;  // every instance of the pipe is in use

// The host's own messages and the fixed messages of the I/O layer.
inline constexpr std::string_view MSG_FRAME_TOO_LARGE = "frame too large";
inline constexpr std::string_view MSG_FILL_WHOLE_BUFFER = "failed to fill whole buffer";
inline constexpr std::string_view MSG_WRITE_WHOLE_BUFFER = "failed to write whole buffer";
inline constexpr std::string_view MSG_WRITE_BUFFERED_DATA = "failed to write the buffered data";
inline constexpr std::string_view MSG_PEER_DIFFERENT_USER = "IPC peer is a different user";
inline constexpr std::string_view MSG_UNEXPECTED_HELLO_REPLY = "unexpected hello reply";
inline constexpr std::string_view MSG_APP_CLOSED = "app closed the connection";

}  // namespace tarnwick
