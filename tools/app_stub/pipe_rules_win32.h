#pragma once

// How the application must create and guard its pipe, as the stand-in does it. Each rule can
// be turned off, so that a test can stand for a careless server.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_link/peer_check.h"
#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick::app_stub {

struct PipeRules {
  // A DACL that grants this user alone access to the pipe. Off: the system's default DACL,
  // which lets other accounts open it for reading.
  bool user_only_dacl = true;
  // The first instance claims the name with FILE_FLAG_FIRST_PIPE_INSTANCE. Off: the server
  // joins one that serves the name already.
  bool first_pipe_instance = true;
  // PIPE_REJECT_REMOTE_CLIENTS on every instance. Off: clients of other machines may connect.
  bool reject_remote_clients = true;
  // Each client's user is checked before a byte is read from it. Off: every client is served.
  bool check_clients = true;
};

enum class Instance : std::uint8_t {
  first,     // claims the name, more instances may follow
  another,   // while the name is held already
  only_one,  // claims the name, and no other instance may exist
};

// Makes the instances of one pipe under the rules. Every instance gets the same descriptor.
class PipeInstances {
 public:
  [[nodiscard]] static IoResult<PipeInstances> prepare(std::wstring path, PipeRules rules);

  // Overlapped, so that a server can give up a wait for a client that never comes.
  [[nodiscard]] IoResult<UniqueFileHandle> create(Instance instance) const;

  [[nodiscard]] const std::wstring& path() const { return path_; }
  [[nodiscard]] const PipeRules& rules() const { return rules_; }

 private:
  PipeInstances(std::wstring path, PipeRules rules, LocalMemory descriptor)
      : path_(std::move(path)), rules_(rules), descriptor_(std::move(descriptor)) {}

  std::wstring path_;
  PipeRules rules_;
  // Null for the system's default.
  LocalMemory descriptor_;
};

// A security descriptor whose DACL grants the current user full access and lists nobody else.
[[nodiscard]] IoResult<LocalMemory> user_only_descriptor();

// Run on a newly connected server end before the first read: refuses a client of another user
// (verify_pipe_client), unless the rules turn the check off. `system` replaces the calls of
// the check in tests; null: the real ones.
[[nodiscard]] IoResult<void> check_client(HANDLE pipe, const PipeRules& rules, PeerSystem* system);

}  // namespace tarnwick::app_stub
