#include <windows.h>

#include <string>
#include <string_view>

#include "base/command_line_win32.h"
#include "base/std_text_win32.h"
#include "base/system_message_win32.h"
#include "base/wide_text_win32.h"
#include "ctl/file_security_win32.h"
#include "ctl/file_system_win32.h"
#include "ctl/probes_win32.h"
#include "ctl/registry_win32.h"
#include "ctl/run_ctl.h"
#include "process/process_win32.h"

int main() {
  const std::vector<std::string> arguments = tarnwick::process_arguments();
  // The program lives beside the host, whose folder it writes into the manifests: that path
  // must come back to the system exactly.
  const std::wstring wide_folder = tarnwick::program_folder();
  const auto exact_folder = tarnwick::to_utf8_exact(wide_folder);
  tarnwick::Outcome outcome;
  if (!exact_folder) {
    outcome = {1, "",
               "tarnwick_nmh_ctl: the name of the folder \"" + tarnwick::to_utf8(wide_folder) +
                   "\" holds a character that a manifest cannot carry; move the host to another "
                   "folder\n"};
  } else {
    // The folder comes with a trailing separator.
    std::string folder = *exact_folder;
    if (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    tarnwick::Win32Registry registry;
    tarnwick::Win32FileSystem files;
    tarnwick::Win32Probes probes;
    tarnwick::Win32SystemMessages messages;
    tarnwick::Win32FileSecurity security;
    const tarnwick::System system{registry, files, probes, messages, security};
    outcome = tarnwick::run_ctl(arguments, folder, system);
  }
  // What cannot be written cannot be reported either: the exit status still tells.
  (void)tarnwick::write_std_text(::GetStdHandle(STD_OUTPUT_HANDLE), outcome.out);
  (void)tarnwick::write_std_text(::GetStdHandle(STD_ERROR_HANDLE), outcome.err);
  return outcome.status;
}
