#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ctl/system.h"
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
  machine_files,  // who may change a registration for every user
  shadowing,
  start,  // what Windows decides about the browser's start of the host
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

// The one fix of a failure or a warning: a command to paste as it stands, and the words it
// needs, if any ("from an administrator command prompt:"). Either may be empty. A fix of
// several commands holds them one a line, each to paste as it stands.
struct Fix {
  std::string words;
  std::string command;

  Fix() = default;
  Fix(std::string fix_words, std::string fix_command = {})
      : words(std::move(fix_words)), command(std::move(fix_command)) {}
  // A fix written as one text, commands and all.
  Fix(const char* text) : words(text) {}
  Fix(std::string_view text) : words(text) {}

  [[nodiscard]] bool empty() const { return words.empty() && command.empty(); }
  // On one line, as --json gives it: the words, then the command.
  [[nodiscard]] std::string text() const {
    if (words.empty() || command.empty()) return words + command;
    return words + " " + command;
  }
  friend bool operator==(const Fix&, const Fix&) = default;
};

// A fix that is only words.
[[nodiscard]] inline Fix in_words(std::string words) {
  return Fix{std::move(words), ""};
}

// One step of a browser's way to the host, or one probe.
struct Step {
  StepKind kind = StepKind::registry;
  Verdict verdict = Verdict::ok;
  std::string found;  // what the step found, one line
  Fix fix;            // for a failure or a warning
  JsonValue details;  // the same facts as values, for --json; null when there are none
  // Why, where that is more than what the step found and holds for every browser it touches:
  // "the registration points to a folder that was moved". "" when `found` says it all.
  std::string cause;
};

[[nodiscard]] inline Step make_step(StepKind kind, Verdict verdict, std::string found, Fix fix = {},
                                    JsonValue details = nullptr) {
  return Step{kind, verdict, std::move(found), std::move(fix), std::move(details), ""};
}

// The pieces of text the steps are written with.

// In double quotes as written, backslashes and all, as a Windows user reads a path; control
// characters become \xHH, so the text stays on one line.
[[nodiscard]] std::string in_quotes(std::string_view text);

// Lines joined by " | ", carriage returns and trailing line breaks dropped.
[[nodiscard]] std::string one_line(std::string_view text);

// "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD" or "type N"
[[nodiscard]] std::string type_name(const RegValue& value);

// The key as regedit and reg.exe name it: HKLM's 32-bit view of SOFTWARE\X is
// "HKLM\SOFTWARE\WOW6432Node\X"; HKCU\SOFTWARE is one key in both views.
[[nodiscard]] std::string where(const RegLocation& location);

// A key, and the value found there, as values for --json.
[[nodiscard]] JsonValue location_details(const RegLocation& location,
                                         const RegValue* value = nullptr);

// How to look again at something this process could not read: as the browser's user, or for
// HKLM from an administrator prompt. `check_command` runs the check again; without it, the fix
// names the command.
[[nodiscard]] Fix read_again_fix(RegRoot root, std::string check_command = {});

}  // namespace tarnwick
