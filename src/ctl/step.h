#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/messages.h"

namespace tarnwick {

// The steps of a browser's way to the host, in the order the check takes them, and the probes.
enum class StepKind : std::uint8_t {
  policy,
  registry,
  manifest_path,
  manifest_file,
  json,
  fields,
  host,
  shadowing,
  host_start,
  application,
};

enum class Verdict : std::uint8_t {
  ok,
  fail,  // the browser cannot use the host because of this
  warn,  // works, or the browser passes over it, but it deserves a look
  info,
};

// What the report calls the step: "manifest file".
[[nodiscard]] std::string_view step_name(StepKind kind);
// "ok", "fail", "warn", "info"
[[nodiscard]] std::string_view verdict_name(Verdict verdict);

// One step of a browser's way to the host, or one probe.
struct Step {
  StepKind kind = StepKind::registry;
  Verdict verdict = Verdict::ok;
  std::string found;  // what the step found, one line
  std::string fix;    // the one fix, for a failure or a warning
  JsonValue details;  // the same facts as values, for --json; null when there are none
};

[[nodiscard]] inline Step make_step(StepKind kind, Verdict verdict, std::string found,
                                    std::string fix = "", JsonValue details = nullptr) {
  return Step{kind, verdict, std::move(found), std::move(fix), std::move(details)};
}

}  // namespace tarnwick
