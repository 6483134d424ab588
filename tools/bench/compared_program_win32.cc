/*
 * Runs one program of the comparison as a child process with piped standard streams. A caller
 * starts it, exchanges frames through the ends it lends out, then calls finish, which turns a late
 * or failed exit into an error. The object owns the handles, so those ends are good only while it
 * lives.
 */
#include "bench/compared_program_win32.h"

#include "base/error_text.h"
#include "base/handle_io_win32.h"
#include "base/wide_text_win32.h"
#include "bench/application_win32.h"
#include "process/process_win32.h"

namespace tarnwick::bench {

namespace {

using namespace std::chrono_literals;

constexpr auto EXIT_WAIT = 20s;

}  // namespace

IoResult<ComparedProgram> ComparedProgram::start(std::wstring_view program,
                                                 const std::wstring& environment,
                                                 std::wstring_view extra_argument) {
  std::wstring command_line = std::wstring(program) + L" " + std::wstring(ORIGIN);
  if (!extra_argument.empty()) command_line += L" " + std::wstring(extra_argument);
  auto child = start_piped_child({.executable = program_folder() + std::wstring(program),
                                  .command_line = std::move(command_line),
                                  .environment = environment});
  if (!child) return std::unexpected(std::move(child.error()));
  return ComparedProgram(to_utf8(program), std::move(*child));
}

ComparedProgram::~ComparedProgram() {
  terminate_if_running(child_.process.get(), 99);
}

IoResult<void> ComparedProgram::finish() {
  // Has to come before the wait, since the end of its input is what tells the program to stop.
  child_.stdin_end.reset();
  const std::optional<DWORD> status = exit_code_within(child_.process.get(), EXIT_WAIT);
  if (!status) {
    return std::unexpected(IoError::custom(
        ErrorKind::TimedOut, program_ + " did not end after its standard input closed"));
  }
  if (*status != 0) {
    return std::unexpected(IoError::custom(
        ErrorKind::Other,
        program_ + " ended with status " + std::to_string(*status) + ": " + error_output()));
  }
  return {};
}

std::string ComparedProgram::error_output() const {
  // Reading to the end could block on a child that still runs, so finish calls this only once it
  // has an exit status.
  HandleStream errors(child_.stderr_end.get());
  std::string text;
  (void)read_to_end(errors, text);
  return std::string(trim_trailing_ascii_whitespace(text));
}

}  // namespace tarnwick::bench
