#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "ctl/system.h"

#include "wire/messages.h"

namespace tarnwick {

enum class Verdict : std::uint8_t {
  ok,
  fail,  // the browser cannot use the host because of this
  warn,  // works, or the browser passes over it, but it deserves a look
  info,
};

// One step of a browser's way to the host, or one probe.
struct Step {
  std::string name;  // "registry", "manifest file", ...
  Verdict verdict = Verdict::ok;
  std::string found;  // what the step found, one line
  std::string fix;    // the one fix, for a failure or a warning
  JsonValue details;  // the same facts as values, for --json; null when there are none
};

struct BrowserResult {
  std::string browser;
  Family family = Family::chromium;
  bool registered = false;  // the browser's search finds a value
  bool works = false;       // registered, allowed, and everything resolves
  std::vector<Step> steps;
  std::string answer;               // what the extension sees; empty when the host starts
  std::optional<HostStart> launch;  // how the browser would start the host
};

struct CheckReport {
  std::vector<BrowserResult> browsers;
  std::vector<Step> probes;
  int exit_status = 1;
};

// An error as one line: its message, or the system code.
[[nodiscard]] std::string describe_error(const IoError& error);

// Resolves the host for every browser as that browser does, then probes the host's start
// and the application's pipe. Exit status 0 when some browser finds the host and everything
// found resolves and starts; 1 otherwise. The application not running does not count.
[[nodiscard]] CheckReport run_check(Registry& registry, FileSystem& files, Probes& probes);

// A report as text for a person, or as one JSON document with the same content.
[[nodiscard]] std::string render_text(const CheckReport& report);
[[nodiscard]] std::string render_json(const CheckReport& report);

}  // namespace tarnwick
