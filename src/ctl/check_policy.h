#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/check_context.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

inline constexpr std::string_view LAUNCH_DIRECTLY_POLICY = "NativeHostsExecutablesLaunchDirectly";

// A boolean policy as the browser found it.
struct BooleanPolicy {
  RegLocation location;
  RegValue value;
  bool on = false;
};

// What a browser's enterprise policies say about the host.
struct PolicyReading {
  bool user_level_hosts = true;  // NativeMessagingUserLevelHosts: false skips HKCU
  bool blocked = false;          // the blocklist names the host, and the allowlist does not
  bool known = true;             // every policy that could decide was read
  // While user_level_hosts is false: how to register so that the browser finds the host, or
  // the value an administrator sets so that it reads HKCU again.
  std::string user_level_hosts_fix;
  // NativeHostsExecutablesLaunchDirectly, for a browser that reads it; nullopt when unset.
  std::optional<BooleanPolicy> launch_directly;
  std::vector<Step> steps;
};

// For administrators: the command that sets the browser's policy to start the host itself,
// without cmd.exe.
[[nodiscard]] std::string direct_start_command(const Browser& browser);

// For administrators, where cmd.exe may not run: each browser that can starts the host
// without it, by its policy; one sentence and each browser's command on a line of its own.
// Its words are the same for any browsers, so that the report can say one fix for all.
[[nodiscard]] Fix direct_start_fix(std::span<const Browser* const> browsers);

// The policies the browser reads, as it reads them: HKLM before HKCU, a list as a subkey of
// numbered values or as one string holding a JSON list, a boolean as a DWORD or a string holding
// an integer.
[[nodiscard]] PolicyReading read_policies(const CheckContext& context, const Browser& browser);

}  // namespace tarnwick
