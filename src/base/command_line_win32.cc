/*
 * Fetches this process's command line from the system and returns its arguments, taking null as
 * empty.
 */
#include "base/command_line_win32.h"

#include <windows.h>

#include "base/command_line.h"
#include "base/wide_text_win32.h"

namespace tarnwick {

std::vector<std::string> process_arguments() {
  const wchar_t* line = ::GetCommandLineW();
  return command_line_arguments(to_utf16(line ? std::wstring_view(line) : std::wstring_view()));
}

}  // namespace tarnwick
