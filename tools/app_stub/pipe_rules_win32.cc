#include "app_stub/pipe_rules_win32.h"

#include <sddl.h>

#include <utility>

#include "app_link/peer_system_win32.h"
#include "base/handle_io_win32.h"

namespace tarnwick::app_stub {

namespace {

// Large enough for most replies to complete at once; larger ones wait for the host to read.
constexpr DWORD PIPE_BUFFER_SIZE = 64 * 1024;

}  // namespace

IoResult<LocalMemory> user_only_descriptor() {
  Win32PeerSystem system;
  // The user SID of this process's token: the one that the host compares too.
  auto record = token_user(system, ::GetCurrentProcess());
  if (!record) return std::unexpected(std::move(record.error()));
  const PSID user = reinterpret_cast<const TOKEN_USER*>(record->bytes.get())->User.Sid;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text)) return std::unexpected(last_os_error());
  const LocalMemory sid_text(text);

  // D:P is a DACL that inherits nothing; (A;;FA;;;SID) allows SID every right on the pipe,
  // including FILE_CREATE_PIPE_INSTANCE, which the server needs for its further instances.
  // Nobody else is listed, so nobody else gets in. No SYSTEM entry: no party of the pipe runs
  // as SYSTEM. No label either, so the pipe keeps the default medium mandatory label, which
  // refuses write access to low-integrity processes of the same user.
  const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + text + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return std::unexpected(last_os_error());
  }
  return LocalMemory(descriptor);
}

IoResult<PipeInstances> PipeInstances::prepare(std::wstring path, PipeRules rules) {
  LocalMemory descriptor;
  if (rules.user_only_dacl) {
    auto made = user_only_descriptor();
    if (!made) return std::unexpected(std::move(made.error()));
    descriptor = std::move(*made);
  }
  return PipeInstances(std::move(path), rules, std::move(descriptor));
}

IoResult<UniqueFileHandle> PipeInstances::create(Instance instance) const {
  // Requests and replies cross one handle. Overlapped only so that the stand-in can stop in
  // the middle of a wait; the host does not care.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // Fails with ERROR_ACCESS_DENIED while another process serves the name, so a process that
  // took the name first is noticed at start-up instead of serving the application's clients.
  if (instance != Instance::another && rules_.first_pipe_instance) {
    open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  // Byte mode: the host writes a length and its body in separate writes and reads a byte
  // stream, so message boundaries would mean nothing.
  DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  // The host always runs on this machine.
  if (rules_.reject_remote_clients) pipe_mode |= PIPE_REJECT_REMOTE_CLIENTS;
  const DWORD max_instances = instance == Instance::only_one ? 1 : PIPE_UNLIMITED_INSTANCES;

  // Not inheritable: a process that the server starts gets no handle to the pipe. A null
  // descriptor is the system's default.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_.get(), FALSE};
  UniqueFileHandle pipe(::CreateNamedPipeW(path_.c_str(), open_mode, pipe_mode, max_instances,
                                           PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, &attributes));
  if (!pipe) return std::unexpected(last_os_error());
  return pipe;
}

IoResult<void> check_client(HANDLE pipe, const PipeRules& rules, PeerSystem* system) {
  if (!rules.check_clients) return {};
  // The same comparison that the host makes of the server: the client process's user SID
  // against this process's. Before any read, so that another user's client gets nothing in,
  // not even a greeting that the server would parse.
  if (system != nullptr) return verify_pipe_client(*system, pipe);
  return verify_pipe_client(pipe);
}

}  // namespace tarnwick::app_stub
