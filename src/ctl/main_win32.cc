#include <windows.h>

#include <string>
#include <string_view>

#include "ctl/file_system_win32.h"
#include "ctl/probes_win32.h"
#include "ctl/registry_win32.h"
#include "ctl/run_ctl.h"
#include "ctl/text_win32.h"
#include "host/command_line.h"
#include "process/process_win32.h"

namespace {

// A console shows UTF-16 text correctly whatever its code page; a pipe or file gets UTF-8.
void write_text(DWORD which, std::string_view text) {
  if (text.empty()) return;
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = tarnwick::to_wide(text);
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

int main() {
  const std::wstring_view line = ::GetCommandLineW();
  const std::vector<std::string> arguments = tarnwick::command_line_arguments(
      std::u16string_view(reinterpret_cast<const char16_t*>(line.data()), line.size()));
  // The program lives beside the host; the folder comes with a trailing separator.
  std::string folder = tarnwick::to_utf8(tarnwick::program_folder());
  if (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();

  tarnwick::Win32Registry registry;
  tarnwick::Win32FileSystem files;
  tarnwick::Win32Probes probes;
  const tarnwick::Outcome outcome = tarnwick::run_ctl(arguments, folder, registry, files, probes);
  write_text(STD_OUTPUT_HANDLE, outcome.out);
  write_text(STD_ERROR_HANDLE, outcome.err);
  return outcome.status;
}
