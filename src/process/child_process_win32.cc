#include "process/child_process_win32.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/command_line.h"
#include "base/handle_io_win32.h"
#include "base/wide_text_win32.h"

namespace tarnwick::browser_launch {

namespace {

std::wstring folder_of(const std::wstring& path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// A variable of an environment block ("NAME=value\0...\0"); names compare case-blind.
std::optional<std::wstring> block_variable(const std::wstring& block, std::wstring_view name) {
  for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const std::size_t end = std::min(block.find(L'\0', at), block.size());
    const std::wstring_view entry(block.data() + at, end - at);
    if (entry.size() > name.size() && entry[name.size()] == L'=' &&
        ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      return std::wstring(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::wstring quote_argument(const std::wstring& argument) {
  return to_wide(tarnwick::quote_argument(to_utf16(argument)));
}

std::wstring joined_arguments(const std::vector<std::wstring>& arguments) {
  std::wstring out;
  for (const auto& argument : arguments) out += L" " + quote_argument(argument);
  return out;
}

std::wstring command_interpreter(const HostLaunch& launch) {
  if (launch.environment) {
    if (auto comspec = block_variable(*launch.environment, L"COMSPEC")) return *comspec;
  }
  std::wstring value(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetEnvironmentVariableW(L"COMSPEC", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) break;
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  system.resize(length);
  return system + L"\\cmd.exe";
}

IoResult<HandleList> HandleList::make(std::vector<HANDLE> handles) {
  HandleList made;
  made.state_->handles = std::move(handles);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  made.state_->storage = std::make_unique<char[]>(size);
  auto* list = made.state_->list();
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return std::unexpected(last_os_error());
  }
  made.state_->initialized = true;
  std::vector<HANDLE>& listed = made.state_->handles;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed.data(),
                                   listed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(last_os_error());
  }
  return made;
}

IoResult<Started> create_process(const std::wstring& application, std::wstring command_line,
                                 const HostLaunch& launch, DWORD flags, STARTUPINFOEXW& startup,
                                 bool inherit) {
  if (launch.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::wstring environment = launch.environment.value_or(std::wstring());
  const std::wstring folder = folder_of(launch.host_path);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        inherit ? TRUE : FALSE, flags,
                        launch.environment ? environment.data() : nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    return std::unexpected(last_os_error());
  }
  return Started{UniqueKernelHandle(info.hProcess), UniqueKernelHandle(info.hThread),
                 info.dwProcessId};
}

IoResult<Started> start_with_pipes(const HostLaunch& launch, StreamPipes& pipes, DWORD flags) {
  auto handle_list = HandleList::make(
      {pipes.child_stdin.get(), pipes.child_stdout.get(), pipes.child_stderr.get()});
  if (!handle_list) return std::unexpected(handle_list.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pipes.child_stdin.get();
  startup.StartupInfo.hStdOutput = pipes.child_stdout.get();
  startup.StartupInfo.hStdError = pipes.child_stderr.get();
  startup.lpAttributeList = handle_list->get();
  auto started = create_process(
      launch.host_path, quote_argument(launch.host_path) + joined_arguments(launch.arguments),
      launch, flags | EXTENDED_STARTUPINFO_PRESENT, startup, true);
  pipes.child_stdin.reset();
  pipes.child_stdout.reset();
  pipes.child_stderr.reset();
  return started;
}

}  // namespace tarnwick::browser_launch
