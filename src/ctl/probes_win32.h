#pragma once

#include "ctl/system.h"

namespace tarnwick {

// The host started by the browser launchers; the application's pipe opened as the host opens
// it and checked with the host's own peer check.
class Win32Probes final : public Probes {
 public:
  [[nodiscard]] IoResult<HostRun> start_host(const HostStart& start) override;
  [[nodiscard]] std::string app_pipe_name() override;
  [[nodiscard]] IoResult<void> check_pipe(std::string_view path) override;
  [[nodiscard]] IoResult<std::vector<std::string>> served_pipes() override;
  [[nodiscard]] IoResult<std::optional<std::string>> environment_variable(
      std::string_view name) override;
};

}  // namespace tarnwick
