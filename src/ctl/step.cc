/*
 * Maps steps and verdicts to the fixed words of the reports. The results view string literals, so
 * they stay valid for the whole run.
 */
#include "ctl/step.h"

namespace tarnwick {

std::string_view step_name(StepKind kind) {
  switch (kind) {
    case StepKind::policy:
      return "policy";
    case StepKind::registry:
      return "registry";
    case StepKind::manifest_path:
      return "manifest path";
    case StepKind::manifest_file:
      return "manifest file";
    case StepKind::json:
      return "JSON";
    case StepKind::fields:
      return "fields";
    case StepKind::host:
      return "host";
    case StepKind::shadowing:
      return "shadowing";
    case StepKind::host_start:
      return "host start";
    case StepKind::application:
      // The last enumerator is answered below the switch, so every path returns. Without a default
      // label, a compiler can warn about an enumerator that has no case.
      break;
  }
  return "application";
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::fail:
      return "fail";
    case Verdict::warn:
      return "warn";
    case Verdict::info:
      break;
  }
  return "info";
}

}  // namespace tarnwick
