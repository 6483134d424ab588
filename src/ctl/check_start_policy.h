#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// What Windows decides about a browser's start of the host, read before the host is probed:
// COMSPEC as the browser will see it, the policy that disables the command prompt, an
// elevation flag on cmd.exe or on the host, Smart App Control and the host's signature,
// AppLocker and Software Restriction Policies.
struct StartPolicyReading {
  std::vector<Step> steps;
  bool known = true;     // every read that decides the starts succeeded
  bool refused = false;  // a start the browser may take will be refused
  // The browser's COMSPEC, which it runs for a start through cmd.exe: "" when it has none,
  // this prompt's when the browser's could not be read.
  std::string command_interpreter;
};

// The reads that the browser's ways of starting the host at `host_path` need: COMSPEC, the
// command prompt's policy and cmd.exe's flags only for a start through cmd.exe.
[[nodiscard]] StartPolicyReading read_start_policy(const System& system, const Browser& browser,
                                                   std::string_view host_path,
                                                   std::span<const StartMode> modes);

}  // namespace tarnwick
