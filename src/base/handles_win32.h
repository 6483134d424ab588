#pragma once

#include <windows.h>

#include <memory>

#include "base/unique_handle.h"

namespace tarnwick {

// File and pipe handles are invalid at INVALID_HANDLE_VALUE.
struct FileHandlePolicy {
  using Raw = HANDLE;
  static Raw invalid() noexcept { return INVALID_HANDLE_VALUE; }
  void close(Raw handle) const noexcept { ::CloseHandle(handle); }
};

// Process and token handles are invalid at null.
struct KernelHandlePolicy {
  using Raw = HANDLE;
  static Raw invalid() noexcept { return nullptr; }
  void close(Raw handle) const noexcept { ::CloseHandle(handle); }
};

// Registry keys are invalid at null and closed with RegCloseKey.
struct RegKeyPolicy {
  using Raw = HKEY;
  static Raw invalid() noexcept { return nullptr; }
  void close(Raw key) const noexcept { ::RegCloseKey(key); }
};

// A loaded DLL, freed with FreeLibrary.
struct ModulePolicy {
  using Raw = HMODULE;
  static Raw invalid() noexcept { return nullptr; }
  void close(Raw module) const noexcept { ::FreeLibrary(module); }
};

// Memory that the system allocated with LocalAlloc, freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

using UniqueFileHandle = UniqueHandle<FileHandlePolicy>;
using UniqueKernelHandle = UniqueHandle<KernelHandlePolicy>;
using UniqueRegKey = UniqueHandle<RegKeyPolicy>;
using UniqueModule = UniqueHandle<ModulePolicy>;

}  // namespace tarnwick
