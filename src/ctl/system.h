#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_text.h"
#include "base/io_error.h"
#include "ctl/file_security.h"
#include "process/start_mode.h"

namespace tarnwick {

// The seams of the registration program: everything it asks of the system. The portable code
// above them decides; the *_win32.cc files only call the system.

enum class RegRoot : std::uint8_t { current_user, local_machine };

// KEY_WOW64_32KEY or KEY_WOW64_64KEY: HKLM\SOFTWARE differs between them, HKCU\SOFTWARE not.
enum class RegView : std::uint8_t { bits32, bits64 };

enum class RegType : std::uint8_t { sz, expand_sz, dword, other };

// One key in one view, e.g. {local_machine, bits32, "SOFTWARE\\Google\\Chrome"}.
struct RegLocation {
  RegRoot root = RegRoot::current_user;
  RegView view = RegView::bits64;
  std::string key;

  friend bool operator==(const RegLocation&, const RegLocation&) = default;
};

struct RegValue {
  RegType type = RegType::sz;
  std::uint32_t type_code = 1;   // the REG_* number, for the report
  std::string text;              // a string value as stored, up to its first NUL, as UTF-8
  std::string expanded;          // REG_EXPAND_SZ with its variables expanded; else as text
  std::size_t stored_units = 0;  // size of the data in UTF-16 units, NULs included
  std::uint32_t dword = 0;

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// The registry calls of the program. Key and value names compare case-blind, as the
// registry's do. Every failure keeps its system code.
class Registry {
 public:
  virtual ~Registry() = default;

  // nullopt when the key or the value is missing; the name "" is the key's default value.
  [[nodiscard]] virtual IoResult<std::optional<RegValue>> read_value(const RegLocation& key,
                                                                     std::string_view name) = 0;
  // The names of the key's values; empty when the key is missing.
  [[nodiscard]] virtual IoResult<std::vector<std::string>> value_names(const RegLocation& key) = 0;
  // The names of the key's subkeys; empty when the key is missing.
  [[nodiscard]] virtual IoResult<std::vector<std::string>> subkey_names(const RegLocation& key) = 0;
  [[nodiscard]] virtual IoResult<bool> key_exists(const RegLocation& key) = 0;
  // True when the key holds neither values nor subkeys.
  [[nodiscard]] virtual IoResult<bool> key_is_empty(const RegLocation& key) = 0;
  // A REG_SZ value; the key and those above it are made as needed.
  [[nodiscard]] virtual IoResult<void> write_string(const RegLocation& key, std::string_view name,
                                                    std::string_view value) = 0;
  // Deletes a key without subkeys, with its values; a missing key is no error.
  [[nodiscard]] virtual IoResult<void> delete_key(const RegLocation& key) = 0;
  // Whether this process may make keys below the root's SOFTWARE: under HKLM only an
  // administrator (an elevated process) may.
  [[nodiscard]] virtual IoResult<bool> may_write(RegRoot root) = 0;
};

enum class PathKind : std::uint8_t { missing, file, folder, reparse_point };

// What WinVerifyTrust says of a program's Authenticode signature.
enum class SignatureState : std::uint8_t {
  valid,        // signed, and the signature and its chain are trusted
  none,         // not signed
  not_trusted,  // signed, but the signature is broken or its chain not trusted
};

struct Signature {
  SignatureState state = SignatureState::none;
  std::uint32_t code = 0;  // WinVerifyTrust's result, an HRESULT: 0 when valid

  friend bool operator==(const Signature&, const Signature&) = default;
};

// The file calls of the program. Paths are Windows paths in UTF-8.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // What is at the path; a path that does not exist is `missing`, any other failure to look
  // (access denied, a bad name) an error.
  [[nodiscard]] virtual IoResult<PathKind> kind(std::string_view path) = 0;
  [[nodiscard]] virtual IoResult<std::string> read(std::string_view path) = 0;
  // Replaces the file's contents, or makes it.
  [[nodiscard]] virtual IoResult<void> write(std::string_view path, std::string_view bytes) = 0;
  // A missing file is no error.
  [[nodiscard]] virtual IoResult<void> remove(std::string_view path) = 0;
  // The program's Authenticode signature and its chain, checked by WinVerifyTrust without
  // going online; a file that cannot be read is an error.
  [[nodiscard]] virtual IoResult<Signature> signature(std::string_view path) = 0;
};

// What a browser passes the host it starts, and how long it lets the host run once it has
// closed the host's input.
struct HostStart {
  StartMode mode = StartMode::chrome_cmd;
  std::string host_path;               // absolute
  std::vector<std::string> arguments;  // after the program's name
  std::string caller;                  // what the host will greet the application with
  // After this the browser ends what it started by force.
  std::chrono::milliseconds grace{0};
  // For chrome_cmd: the browser's %COMSPEC%, which it runs; "" for the other ways.
  std::string command_interpreter{};

  friend bool operator==(const HostStart&, const HostStart&) = default;
};

// What a host did when started as a browser starts it, given one message, and then end of
// input.
struct HostRun {
  // The host answered the message: it was running, and reading its input, before that ended.
  bool answered = false;
  std::string reply;            // the reply's body, when it answered
  std::uint32_t answer_ms = 0;  // from the start to the whole reply
  bool ended = false;           // false: still running when the wait ran out, then ended by force
  std::uint32_t end_ms = 0;     // from the end of its input to its exit
  std::uint32_t exit_code = 0;
  std::string standard_error;
  // The length that the host's reply announced, when it is over the MAX_FRAME_LEN that every
  // browser takes: the reply was refused there, and its body not read.
  std::optional<std::uint32_t> too_large_reply;
};

// What the check probes beyond the registry and the files: the host started as a browser
// starts it, the application's pipes, and the environment this process runs in.
class Probes {
 public:
  virtual ~Probes() = default;

  // Starts the host, sends it one message, and ends its input once it has answered (or the
  // wait for that ran out). The host is pointed at an application pipe that nobody serves, so
  // that the message reaches no application.
  [[nodiscard]] virtual IoResult<HostRun> start_host(const HostStart& start) = 0;
  // The application's pipe name for this user, as the host computes it in this process's
  // environment.
  [[nodiscard]] virtual std::string app_pipe_name() = 0;
  // Opens the pipe, checks that its server runs as this user, closes it; writes nothing.
  [[nodiscard]] virtual IoResult<void> check_pipe(std::string_view path) = 0;
  // Every pipe served now whose name begins with tarnwick-nmh-, as a full path.
  [[nodiscard]] virtual IoResult<std::vector<std::string>> served_pipes() = 0;
  // A variable of this process's environment, which the hosts it starts inherit; nullopt when
  // it is not set.
  [[nodiscard]] virtual IoResult<std::optional<std::string>> environment_variable(
      std::string_view name) = 0;
};

// Every seam at once, as the commands take them.
struct System {
  Registry& registry;
  FileSystem& files;
  Probes& probes;
  SystemMessages& messages;
  FileSecurity& security;

  // The error in a person's words, as the registration program says it
  // (base/error_text.h): never its debug form.
  [[nodiscard]] std::string describe(const IoError& error) const;
};

}  // namespace tarnwick
