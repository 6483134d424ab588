#include "base/system_library_win32.h"

namespace tarnwick {

IoResult<void> load_libraries_from_system_folder_only() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return std::unexpected(IoError::from_os(::GetLastError()));
  }
  return {};
}

IoResult<UniqueModule> load_system_library(const wchar_t* name) {
  UniqueModule module(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return std::unexpected(IoError::from_os(::GetLastError()));
  return module;
}

}  // namespace tarnwick
