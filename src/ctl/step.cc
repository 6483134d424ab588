/*
 * Supplies the wording that the steps of the check share: names for steps and verdicts, text made
 * fit for one line, registry keys as Windows' tools show them, and the same facts as JSON. The
 * functions keep no state and build their results from their arguments alone.
 */
#include "ctl/step.h"

#include <algorithm>

#include "ctl/browsers.h"

namespace tarnwick {

// The switch has no default, so a compiler can warn of a StepKind without a name; `application`
// takes the return after it.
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
    case StepKind::machine_files:
      return "machine files";
    case StepKind::shadowing:
      return "shadowing";
    case StepKind::start:
      return "start";
    case StepKind::host_start:
      return "host start";
    case StepKind::application:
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

std::string in_quotes(std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative, pass for a
    // control character and index HEX out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  for (const char c : text) {
    // Dropping the carriage return makes "a\r\nb\n" into "a | b"; the final break was trimmed
    // above, so no separator trails.
    if (c == '\r') continue;
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  return line;
}

std::string type_name(const RegValue& value) {
  switch (value.type) {
    case RegType::sz:
      return "REG_SZ";
    case RegType::expand_sz:
      return "REG_EXPAND_SZ";
    case RegType::dword:
      return "REG_DWORD";
    case RegType::other:
      break;
  }
  // Other types show their REG_* number: type_code 3 gives "type 3".
  return "type " + std::to_string(value.type_code);
}

std::string where(const RegLocation& location) {
  constexpr std::string_view SOFTWARE = "SOFTWARE\\";
  const std::string_view key = location.key;
  // Compares case-blind, as the registry does, and needs something after the backslash.
  // "Software\X" in HKLM's 32-bit view becomes "Software\WOW6432Node\X" below the root, its own
  // spelling kept.
  const bool software =
      key.size() > SOFTWARE.size() &&
      std::ranges::equal(key.substr(0, SOFTWARE.size()), SOFTWARE, [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
      });
  if (location.root == RegRoot::local_machine && location.view == RegView::bits32 && software) {
    return std::string(root_name(location.root)) + "\\" +
           std::string(key.substr(0, SOFTWARE.size())) + "WOW6432Node\\" +
           std::string(key.substr(SOFTWARE.size()));
  }
  return key_text(location);
}

JsonValue location_details(const RegLocation& location, const RegValue* value) {
  JsonValue details{{"root", root_name(location.root)},
                    {"view", location.view == RegView::bits32 ? "32-bit" : "64-bit"},
                    {"key", location.key}};
  if (value != nullptr) {
    details["type"] = type_name(*value);
    details["value"] = value->text;
    // For other types `expanded` only repeats the text, so it is left out.
    if (value->type == RegType::expand_sz) details["expanded"] = value->expanded;
  }
  return details;
}

Fix read_again_fix(RegRoot root, std::string check_command) {
  // The wording depends on whether a command was given, so it is settled before check_command is
  // moved from. The colon appears only when a command follows.
  const std::string again =
      check_command.empty() ? "run tarnwick_nmh_ctl check again" : "run the check again";
  const std::string end = check_command.empty() ? "" : ":";
  if (root == RegRoot::local_machine) {
    return Fix{again +
                   " from an administrator command prompt, or as the user who runs the "
                   "browser" +
                   end,
               std::move(check_command)};
  }
  return Fix{again + " as the user who runs the browser" + end, std::move(check_command)};
}

}  // namespace tarnwick
