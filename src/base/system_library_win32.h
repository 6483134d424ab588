#pragma once

// DLLs that the programs do not import, loaded at run time from the system folder only, so that
// a DLL of the same name beside a program or in the current folder is never loaded instead.

#include <windows.h>

#include "base/io_error.h"
#include "base/unique_handle.h"

namespace tarnwick {

// Loaded modules are invalid at null and released with FreeLibrary.
struct ModulePolicy {
  using Raw = HMODULE;
  static Raw invalid() noexcept { return nullptr; }
  void close(Raw module) const noexcept { ::FreeLibrary(module); }
};
using UniqueModule = UniqueHandle<ModulePolicy>;

// From now on every DLL this process loads by name, and every DLL those load, comes from the
// system folder only. Called first in main.
[[nodiscard]] IoResult<void> load_libraries_from_system_folder_only();

// A DLL of the system folder, with its dependencies from the system folder too.
[[nodiscard]] IoResult<UniqueModule> load_system_library(const wchar_t* name);

// A function of a loaded module. The module must outlive every call through the pointer.
template <class Function>
[[nodiscard]] IoResult<Function> library_function(const UniqueModule& module, const char* name) {
  const FARPROC address = ::GetProcAddress(module.get(), name);
  if (address == nullptr) return std::unexpected(IoError::from_os(::GetLastError()));
  // Through void (*)(), which converts to any function pointer without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace tarnwick
