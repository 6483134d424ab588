/*
 * Derives the caller's origin from the process's own command line, then hands it to the frame
 * relay with the standard streams and a pipe link.
 */
#include "host/run_host_win32.h"

#include <windows.h>

#include <string>

#include "app_link/app_connection_win32.h"
#include "host/command_line.h"
#include "host/relay.h"
#include "wire/buffered_sink.h"
#include "wire/win32_streams.h"

namespace tarnwick {

namespace {

std::u16string process_command_line() {
  const wchar_t* line = ::GetCommandLineW();
  // A wstring_view must not be built from a null pointer.
  const std::wstring_view view = line ? std::wstring_view(line) : std::wstring_view();
  // Copies unit by unit, since wchar_t and char16_t are distinct types even where both hold
  // UTF-16.
  return std::u16string(view.begin(), view.end());
}

}  // namespace

IoResult<void> run_host() {
  const std::string origin = caller_origin(command_line_arguments(process_command_line()));
  StdinSource input;
  StdoutSink raw_output;
  BufferedSink output(raw_output);
  PipeAppLink link;
  return relay_frames(input, output, origin, link);
}

}  // namespace tarnwick
