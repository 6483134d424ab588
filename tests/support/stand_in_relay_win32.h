#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_stub/app_stub.h"
#include "support/host_process_win32.h"

namespace tarnwick::testing {

// A name for TARNWICK_IPC_DIR that no other test of any process serves.
[[nodiscard]] std::wstring unique_pipe_component(std::wstring_view prefix);

// The stand-in application on a pipe of its own, served from this test process, and a host
// started against it with `host_options` (their TARNWICK_IPC_DIR is set here).
class StandInRelay {
 public:
  StandInRelay(HostProcess::Options host_options, app_stub::Options options,
               std::wstring_view component_prefix);

  app_stub::AppStub& app() { return app_; }
  HostProcess& host() { return *host_; }
  [[nodiscard]] bool app_started() const { return app_started_; }
  [[nodiscard]] bool ready() const { return app_started_ && host_->started(); }

  // Sends one frame and returns the one reply, or "<no reply>".
  std::string exchange(std::string_view request, std::chrono::milliseconds limit = DEFAULT_WAIT);

  // Every request the stand-in read, over all connections, in order.
  [[nodiscard]] std::vector<std::string> requests_seen() const;

 private:
  std::wstring component_;
  app_stub::AppStub app_;
  bool app_started_ = false;
  std::optional<HostProcess> host_;
};

}  // namespace tarnwick::testing
