#include "process/process_win32.h"

#include <windows.h>

#include <cwchar>
#include <string_view>

namespace tarnwick {

std::wstring program_path() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring program_folder() {
  const std::wstring path = program_path();
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring environment_block(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  std::map<std::wstring, std::wstring> variables;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const auto equals = text.find(L'=', 1);  // names such as "=C:" start with '='
      if (equals == std::wstring_view::npos) continue;
      variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::wstring out;
  for (const auto& [name, value] : variables) out += name + L"=" + value + L'\0';
  // Every entry brings its own NUL; this extra one ends the block.
  out.push_back(L'\0');
  return out;
}

}  // namespace tarnwick
