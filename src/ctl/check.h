#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// What `check` is asked: from which copy of the program, and, with --chrome ID or
// --firefox ID, whether those extensions may use the host.
struct CheckRequest {
  std::string program_folder;  // of tarnwick_nmh_ctl.exe, which the fixes run
  std::string version;         // of the program, for the report's heading
  // For each manifest format (`manifest_formats()`, in its order): the IDs to ask about.
  std::vector<std::vector<std::string>> asked;
};

// One way the browser would start the host, and why it takes that way.
struct PlannedStart {
  HostStart start;
  std::string why;   // the policy that decides it, or that the browser chooses
  std::string note;  // the same for a person; "" for the browser's default way
};

// Whether one extension that `check` was asked about may use the host through this browser.
struct AskedCaller {
  std::string id;
  bool allowed = false;
  std::string answer;  // what that extension sees; empty when the host starts for it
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
  std::optional<RegRoot> scope;      // where the registration it takes is
  std::vector<std::string> callers;  // whom the allowed list lets in
  std::string host_path;             // the host it starts, when it works
  std::vector<AskedCaller> asked;
};

// What a start of the host showed, beside its step.
struct HostProbe {
  HostStart start;
  bool answered = false;
  std::uint32_t answer_ms = 0;
};

// Some step failed, also where the browser would still start the host, as it does from a
// registration for every user that other accounts may change.
[[nodiscard]] bool has_failed_step(const BrowserResult& result);

struct CheckReport {
  std::string version;
  std::string program_folder;
  std::vector<BrowserResult> browsers;
  // One per way the host is started, then the application's pipe.
  std::vector<Step> probes;
  std::vector<HostProbe> host_probes;  // what probes[i] started, for each host start
  // What holds for every run and is said once: the products a row serves too, and what is
  // not known of them.
  std::vector<std::string> notes;
  std::string verbose_command;  // the check again, with --verbose
  int exit_status = 1;
};

// Resolves the host for every browser as that browser does, then probes the host's start
// and the application's pipe. Exit status 0 when some browser finds the host and everything
// found resolves and starts, every extension asked about may use it, and nothing that decides
// it went unread; 1 otherwise. The application not running does not count.
[[nodiscard]] CheckReport run_check(const System& system, const CheckRequest& request);

}  // namespace tarnwick
