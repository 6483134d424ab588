#include "process/launcher_pipes_win32.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"

namespace tarnwick::browser_launch {

std::wstring random_hex() {
  std::random_device source;
  const unsigned long long value =
      (static_cast<unsigned long long>(source()) << 32) | static_cast<unsigned long long>(source());
  std::array<wchar_t, 17> text{};
  std::swprintf(text.data(), text.size(), L"%llx", value);
  return text.data();
}

IoResult<ServerPipe> create_server(const std::wstring& name, DWORD access, DWORD buffer_size,
                                   DWORD timeout, bool inheritable) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueFileHandle pipe(::CreateNamedPipeW(name.c_str(), access | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                           buffer_size, buffer_size, timeout,
                                           inheritable ? &inherit : nullptr));
  if (!pipe) return std::unexpected(last_os_error());
  return ServerPipe{std::move(pipe), name};
}

IoResult<UniqueFileHandle> open_client(const std::wstring& name, DWORD access, DWORD flags,
                                       bool inheritable) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueFileHandle client(::CreateFileW(name.c_str(), access, 0, inheritable ? &inherit : nullptr,
                                        OPEN_EXISTING, flags, nullptr));
  if (!client) return std::unexpected(last_os_error());
  return client;
}

IoResult<void> confirm_connected(HANDLE server, bool overlapped) {
  if (!overlapped) {
    if (::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) return {};
    return std::unexpected(last_os_error());
  }
  using namespace std::chrono_literals;
  OverlappedIo connect(server);
  if (auto begun = connect.connect(); !begun) return begun;
  if (auto connected = connect.finish(5s); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return {};
}

IoResult<void> pipe_with_child_client(const std::wstring& name, bool child_reads, DWORD buffer_size,
                                      bool browser_overlapped, bool child_overlapped,
                                      UniqueFileHandle& child, BrowserEnd& browser) {
  const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                       (browser_overlapped ? FILE_FLAG_OVERLAPPED : 0);
  auto server = create_server(name, access, buffer_size, 0, false);
  if (!server) return std::unexpected(server.error());
  auto client = open_client(name, child_reads ? GENERIC_READ : GENERIC_WRITE,
                            child_overlapped ? FILE_FLAG_OVERLAPPED : 0, true);
  if (!client) return std::unexpected(client.error());
  if (auto connected = confirm_connected(server->handle.get(), browser_overlapped); !connected) {
    return connected;
  }
  child = std::move(*client);
  browser = BrowserEnd{std::move(server->handle), browser_overlapped};
  return {};
}

}  // namespace tarnwick::browser_launch
