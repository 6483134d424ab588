#pragma once

// One program of the comparison, started as a browser starts a native-messaging host: pipes
// for its standard streams and an exact command line (start_piped_child).

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "bench/exchange_win32.h"
#include "process/piped_child_win32.h"

namespace tarnwick::bench {

inline constexpr std::wstring_view HOST_PROGRAM = L"tarnwick_nmh.exe";
inline constexpr std::wstring_view BARE_RELAY_PROGRAM = L"tarnwick_bare_relay.exe";
inline constexpr std::wstring_view TRIVIAL_PROGRAM = L"tarnwick_trivial_host.exe";

// A program of this folder, started for ORIGIN. One still running when this goes is
// terminated.
class ComparedProgram {
 public:
  // `environment` is a block for CreateProcessW; `extra_argument` follows the origin.
  [[nodiscard]] static IoResult<ComparedProgram> start(std::wstring_view program,
                                                       const std::wstring& environment,
                                                       std::wstring_view extra_argument = {});

  ComparedProgram(ComparedProgram&&) = default;
  // A move into a running one would leave its process running unseen.
  ComparedProgram& operator=(ComparedProgram&&) = delete;
  ~ComparedProgram();

  [[nodiscard]] Ends ends() const { return {child_.stdin_end.get(), child_.stdout_end.get()}; }
  [[nodiscard]] HANDLE process() const { return child_.process.get(); }
  // Just before the process was created.
  [[nodiscard]] std::chrono::steady_clock::time_point created_at() const {
    return child_.created_at;
  }
  [[nodiscard]] const std::string& program() const { return program_; }

  // Closes standard input, as a browser does, and expects a clean exit.
  [[nodiscard]] IoResult<void> finish();

 private:
  ComparedProgram(std::string program, PipedChild child)
      : program_(std::move(program)), child_(std::move(child)) {}

  // Whatever the program wrote to standard error, without the line end; read once it has ended.
  [[nodiscard]] std::string error_output() const;

  std::string program_;
  PipedChild child_;
};

}  // namespace tarnwick::bench
