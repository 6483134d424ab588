#pragma once

// The named pipes the launchers make for the host's standard streams, as the browsers make
// them: a server end the browser keeps and a client end, often inheritable, for the host.

#include <windows.h>

#include <string>

#include "base/handles_win32.h"
#include "base/io_error.h"
#include "process/browser_ends_win32.h"

namespace tarnwick::browser_launch {

// 64 random bits in hexadecimal, for pipe names no one else has.
[[nodiscard]] std::wstring random_hex();

struct ServerPipe {
  UniqueFileHandle handle;
  std::wstring name;
};

// One instance of a byte-mode pipe, which must be new: FILE_FLAG_FIRST_PIPE_INSTANCE fails
// rather than join a pipe that someone else already serves under that name.
[[nodiscard]] IoResult<ServerPipe> create_server(const std::wstring& name, DWORD access,
                                                 DWORD buffer_size, DWORD timeout,
                                                 bool inheritable);

[[nodiscard]] IoResult<UniqueFileHandle> open_client(const std::wstring& name, DWORD access,
                                                     DWORD flags, bool inheritable);

// A server end whose client is open already; an overlapped one completes its connection now.
[[nodiscard]] IoResult<void> confirm_connected(HANDLE server, bool overlapped);

// A pipe whose server end the browser keeps; the child gets the client end, inheritable.
[[nodiscard]] IoResult<void> pipe_with_child_client(const std::wstring& name, bool child_reads,
                                                    DWORD buffer_size, bool browser_overlapped,
                                                    bool child_overlapped, UniqueFileHandle& child,
                                                    BrowserEnd& browser);

}  // namespace tarnwick::browser_launch
