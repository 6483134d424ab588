#pragma once

#include <string>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// One way the browser would start the host, and why it takes that way.
struct PlannedStart {
  HostStart start;
  std::string why;  // the policy that decides it, or that the browser chooses
};

// What the check found for one browser.
struct BrowserResult {
  const Browser* browser = nullptr;
  bool registered = false;  // the browser's search finds a value
  bool works = false;       // registered, allowed, and everything resolves
  // False when something the browser reads could not be read here, so that what the browser
  // itself would do is not known.
  bool known = true;
  std::vector<Step> steps;
  std::string answer;  // what the extension sees; empty when the host starts
  // How the browser would start the host: empty unless its registration resolves and no
  // policy blocks it; two ways when the browser may take either.
  std::vector<PlannedStart> starts;
};

// Some step failed, also where the browser would still start the host, as it does from a
// registration for every user that other accounts may change.
[[nodiscard]] bool has_failed_step(const BrowserResult& result);

struct CheckReport {
  std::vector<BrowserResult> browsers;
  std::vector<Step> probes;
  int exit_status = 1;
};

// Resolves the host for every browser as that browser does, then probes the host's start
// and the application's pipe. Exit status 0 when some browser finds the host and everything
// found resolves and starts, and nothing that decides it went unread; 1 otherwise. The
// application not running does not count.
[[nodiscard]] CheckReport run_check(const System& system);

}  // namespace tarnwick
