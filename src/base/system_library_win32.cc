/*
 * Loads a DLL from the system folder and gives the caller its owning handle, or the OS error of
 * the step that failed.
 */
#include "base/system_library_win32.h"

#include <string>

#include "base/handle_io_win32.h"

namespace tarnwick {

IoResult<UniqueModule> load_system_library(std::wstring_view name) {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return std::unexpected(last_os_error());
  }
  // LoadLibraryExW needs a terminating null, which a string_view does not promise.
  const std::wstring file(name);
  UniqueModule module(::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return std::unexpected(last_os_error());
  return module;
}

}  // namespace tarnwick
