/*
 * Reads the Windows settings that bear on a browser's start of the host and turns the findings
 * into steps. read_start_policy creates one StartPolicyReading and lends it to StartPolicyReader,
 * whose checks append their steps to it; failed reads clear known, and findings that block a start
 * set refused. The checks for cmd.exe run only when the start modes include it. Among them
 * comspec() must come first, because it fills in command_interpreter, which the later
 * compatibility layer check takes as its program. The other checks look at the host path or at
 * machine and user rule sets.
 */
#include "ctl/check_start_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/error_text.h"
#include "ctl/browser_environment.h"
#include "ctl/check_policy.h"
#include "ctl/start_refusal.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

constexpr std::string_view COMSPEC = "ComSpec";

// DisableCMD: 1 disables the command prompt and scripts, 2 the interactive prompt only.
constexpr std::string_view SYSTEM_POLICIES = "SOFTWARE\\Policies\\Microsoft\\Windows\\System";
constexpr std::string_view DISABLE_CMD = "DisableCMD";

// Matched as a whole word of the layer string, without regard to case.
constexpr std::string_view RUN_AS_ADMIN_LAYER = "RUNASADMIN";

// Smart App Control: 0 off, 1 on, 2 evaluation.
constexpr std::string_view CODE_INTEGRITY_POLICY = "SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";
constexpr std::string_view SMART_APP_CONTROL = "VerifiedAndReputablePolicyState";

// AppLocker's rule collections (Exe, Script, ...), each with one subkey per rule.
constexpr std::string_view APPLOCKER = "SOFTWARE\\Policies\\Microsoft\\Windows\\SrpV2";
constexpr std::string_view ENFORCEMENT_MODE = "EnforcementMode";

// Software Restriction Policies: a default level, and one subkey per level that has rules.
constexpr std::string_view SAFER = "SOFTWARE\\Policies\\Microsoft\\Windows\\Safer\\CodeIdentifiers";
constexpr std::string_view DEFAULT_LEVEL = "DefaultLevel";

struct SaferLevel {
  std::uint32_t number;
  std::string_view name;
};
// The level numbers as Windows stores them. DefaultLevel holds one as a DWORD, while the subkeys
// carry the same number as decimal text, so 0x20000 appears there as "131072".
constexpr std::array<SaferLevel, 5> SAFER_LEVELS{{{0, "Disallowed"},
                                                  {0x1000, "Untrusted"},
                                                  {0x10000, "Restricted"},
                                                  {0x20000, "Basic User"},
                                                  {0x40000, "Unrestricted"}}};

// A number outside the table stays visible instead of being dropped: 5 becomes "level 5".
std::string safer_level_name(std::uint32_t number) {
  const auto found = std::ranges::find(SAFER_LEVELS, number, &SaferLevel::number);
  if (found == SAFER_LEVELS.end()) return "level " + std::to_string(number);
  return std::string(found->name);
}

RegLocation at(RegRoot root, std::string_view key) {
  // None of these keys differs between the views.
  return {root, RegView::bits64, std::string(key)};
}

bool is_string(const RegValue& value) {
  return value.type == RegType::sz || value.type == RegType::expand_sz;
}

// Folds only A to Z and ignores the locale. Bytes of other letters in UTF-8 pass unchanged, so
// those letters compare exactly.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Texts of different length are never equal, so "cmd.exe" does not match a longer name that begins
// with it.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// The path lies in the folder or below it.
bool is_inside(std::string_view path, std::string_view folder) {
  while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  // The separator after the prefix is what keeps sibling folders apart. For the folder "C:\Program
  // Files" and a path in "C:\Program Files (x86)", the first 16 characters match, but path[16] is
  // a space, so the path is not inside. The size test comes first and keeps that index in range; a
  // folder equal to the path does not count either.
  return !folder.empty() && path.size() > folder.size() &&
         same_text_ignoring_case(path.substr(0, folder.size()), folder) &&
         is_separator(path[folder.size()]);
}

// A path without a folder part comes back whole.
std::string file_name(std::string_view path) {
  const std::string_view folder = parent_folder(path);
  return std::string(folder.empty() ? path : path.substr(folder.size() + 1));
}

// A layer string such as "~ RUNASADMIN WIN7RTM" holds the layer.
bool has_layer(std::string_view layers, std::string_view layer) {
  while (!layers.empty()) {
    // The last word has no space after it: find gives npos, which min turns into the remaining
    // length. The same clamp on end + 1 below keeps remove_prefix within the text and leaves it
    // empty, which ends the loop. Double spaces only produce empty words that match nothing.
    const auto end = std::min(layers.find(' '), layers.size());
    if (same_text_ignoring_case(layers.substr(0, end), layer)) return true;
    layers.remove_prefix(std::min(end + 1, layers.size()));
  }
  return false;
}

// Changing a value under HKLM needs administrator rights, so only that root gets the lead text; a
// command for HKCU stands without one.
Fix from_admin_prompt(RegRoot root, std::string command) {
  return Fix{root == RegRoot::local_machine ? "from an administrator prompt:" : "",
             std::move(command)};
}

// Runs the checks for one browser and one host path. Findings go into the caller's reading through
// add() and refused(), so the reading has to outlive the reader.
class StartPolicyReader {
 public:
  StartPolicyReader(const System& system, const Browser& browser, std::string_view host_path,
                    StartPolicyReading& reading)
      : system_(system), browser_(browser), host_path_(host_path), reading_(reading) {}

  // COMSPEC as the browser gets it: the user's value, else the system's, expanded as Windows
  // expands REG_EXPAND_SZ; and this prompt's, when that differs.
  void comspec() {
    auto found = browser_variable(system_.registry, COMSPEC);
    // Without the browser's value nothing can be judged here. The prompt's COMSPEC is taken as a
    // substitute, so that read_start_policy still has a program whose compatibility layers it can
    // check.
    if (!found) {
      unreadable(found.error().key, "COMSPEC", found.error().error);
      comspec_unknown();
      return;
    }
    // The prompt's own value decides nothing about the browser. It is read to explain a
    // difference, since a user who tries cmd.exe by hand may be running another program than the
    // browser does.
    auto prompt = system_.probes.environment_variable("COMSPEC");
    if (!prompt) {
      unreadable_environment("COMSPEC", prompt.error());
      prompt = std::optional<std::string>();
    }
    JsonValue details{{"what", "comspec"},
                      {"prompt", prompt->has_value() ? JsonValue(**prompt) : JsonValue(nullptr)}};
    // The read succeeded but neither environment key holds the variable. command_interpreter stays
    // empty on this path, and read_start_policy then skips the layer check for cmd.exe.
    if (!*found) {
      details["browser"] = nullptr;
      refused(make_step(StepKind::start, Verdict::fail,
                        "COMSPEC is set neither in " + key_text(user_environment_key()) +
                            " nor in " + key_text(system_environment_key()) +
                            ", so the browser cannot start cmd.exe" +
                            prompt_differs(*prompt, std::nullopt),
                        comspec_fix(), std::move(details)));
      return;
    }
    const auto& [location, value] = **found;
    const std::string path = value.expanded;
    // Stored before the path is judged, so a value that is relative, missing or not cmd.exe is
    // still reported to the caller as what the browser would run.
    reading_.command_interpreter = path;
    details["browser"] = path;
    details["from"] = location_details(location, &value);
    const std::string is = "COMSPEC is " + in_quotes(path) + " (from " + key_text(location) + ")";
    const std::string differs = prompt_differs(*prompt, path);
    // The tests from here on run from the least usable value to the good one, and each leaves
    // after its step, so COMSPEC gets one verdict. A bare "cmd.exe" ends here with a warning:
    // looking it up as a file would resolve it against this process and say nothing about the
    // browser.
    if (path.empty() || !is_absolute_path(path)) {
      add(make_step(
          StepKind::start, Verdict::warn,
          is +
              ", not a full path: where the browser finds the program it names is not established" +
              differs,
          comspec_fix(), std::move(details)));
      return;
    }
    auto kind = system_.files.kind(path);
    // Failing to look at the file proves nothing about the start, so this clears known and warns
    // but does not set refused.
    if (!kind) {
      reading_.known = false;
      add(make_step(StepKind::start, Verdict::warn,
                    is +
                        ", which cannot be looked at, so whether the browser can start it is not "
                        "known: " +
                        system_.describe(kind.error()) + differs,
                    read_again_fix(RegRoot::current_user), std::move(details)));
      return;
    }
    if (*kind == PathKind::missing || *kind == PathKind::folder) {
      refused(make_step(StepKind::start, Verdict::fail,
                        is + ", which " +
                            (*kind == PathKind::missing ? "does not exist" : "is a folder") +
                            ", so the browser cannot start cmd.exe" + differs,
                        comspec_fix(), std::move(details)));
      return;
    }
    // Only the last part of the path counts and case does not matter:
    // "C:\Windows\System32\CMD.EXE" passes. Another program is a warning and not a refusal,
    // because it might accept the same options.
    if (!same_text_ignoring_case(file_name(path), "cmd.exe")) {
      add(make_step(StepKind::start, Verdict::warn,
                    is +
                        ", which is not cmd.exe: the browser runs it with cmd.exe's options /d /s "
                        "/c, and the probe through cmd.exe "
                        "below shows whether it starts the host" +
                        differs,
                    comspec_fix(), std::move(details)));
      return;
    }
    add(make_step(StepKind::start, Verdict::ok, is + ", which exists" + differs, "",
                  std::move(details)));
  }

  // The policy that disables the command prompt, in either root.
  void disable_cmd() {
    // Both roots are gathered before any step is made, because the wording of each step depends on
    // whether the two values agree.
    std::vector<std::pair<RegLocation, RegValue>> set;
    for (const RegRoot root : {RegRoot::current_user, RegRoot::local_machine}) {
      const RegLocation location = at(root, SYSTEM_POLICIES);
      auto value = system_.registry.read_value(location, DISABLE_CMD);
      if (!value) {
        unreadable(location, DISABLE_CMD, value.error());
        return;
      }
      if (*value) set.emplace_back(location, **value);
    }
    // True only when both roots hold a value and the values are unequal. With 0 in HKCU and 1 in
    // HKLM, the 0 adds no step, while the 1 adds a refusal whose text says that the roots differ.
    const bool differ = set.size() == 2 && set[0].second != set[1].second;
    for (const auto& [location, value] : set) {
      const std::string is =
          std::string(DISABLE_CMD) + " is " +
          (value.type == RegType::dword ? std::to_string(value.dword)
                                        : type_name(value) + " " + in_quotes(value.text)) +
          " in " + key_text(location);
      const std::string both =
          differ ? "; it is set in HKCU and HKLM, and which of the two cmd.exe takes is not "
                   "established"
                 : "";
      // direct_start_fix takes a run of browser pointers. This local gives the single pointer an
      // address, so that it can be passed as a run of length one.
      const Browser* const browser = &browser_;
      const Fix fix = direct_start_fix({&browser, 1});
      // 0: the prompt is enabled.
      if (value.type == RegType::dword && value.dword == 0) continue;
      JsonValue details{{"what", "disable_cmd"}, {"at", location_details(location, &value)}};
      // Only a DWORD of 1 counts as a refusal. A 2, another number or another type warns and
      // points to the probe, so refused stays as it was.
      if (value.type == RegType::dword && value.dword == 1) {
        refused(make_step(StepKind::start, Verdict::fail,
                          is +
                              ": the command prompt and its scripts are disabled, so cmd.exe does "
                              "not start the host" +
                              both,
                          fix, std::move(details)));
      } else if (value.type == RegType::dword && value.dword == 2) {
        add(make_step(StepKind::start, Verdict::warn,
                      is +
                          ": the interactive command prompt is disabled; whether cmd.exe still "
                          "runs the host as the browser starts it (cmd.exe /d /s /c) is not "
                          "established, and the probe "
                          "through cmd.exe below shows it on this machine" +
                          both,
                      fix, std::move(details)));
      } else {
        add(make_step(StepKind::start, Verdict::warn,
                      is +
                          ": what cmd.exe makes of this value is not established, and the probe "
                          "through cmd.exe below shows it on this machine" +
                          both,
                      fix, std::move(details)));
      }
    }
  }

  // A compatibility layer that makes Windows ask to run the program as administrator, which a
  // browser's start cannot grant.
  void run_as_admin(std::string_view program, std::string_view what) {
    // The two roots are independent: a layer in either one is enough to refuse, both can add a
    // step, and an unreadable root does not keep the other from being checked.
    for (const RegRoot root : {RegRoot::current_user, RegRoot::local_machine}) {
      const RegLocation location = at(root, LAYERS_KEY);
      // The values under this key are named after programs, so the full path of the program serves
      // as the value name and its text lists the layers.
      auto value = system_.registry.read_value(location, program);
      if (!value) {
        unreadable(location, "the compatibility layers of " + std::string(what), value.error());
        continue;
      }
      if (!*value || !is_string(**value) || !has_layer((*value)->text, RUN_AS_ADMIN_LAYER)) {
        continue;
      }
      // The fix is built for the root in which the layer was found, because removing it from the
      // other root would leave this one in force.
      refused(make_step(StepKind::start, Verdict::fail,
                        std::string(what) + " " + in_quotes(program) +
                            " has the compatibility layer " + std::string(RUN_AS_ADMIN_LAYER) +
                            " in " + key_text(location) + " (" + in_quotes((*value)->text) +
                            "): Windows asks to run it as administrator, and the browser's start "
                            "of it fails with ERROR_ELEVATION_REQUIRED",
                        from_admin_prompt(root, remove_layers_fix(root, program)),
                        JsonValue{{"what", "run_as_admin"},
                                  {"program", program},
                                  {"at", location_details(location, &**value)}}));
    }
  }

  // Judges the host's signature only when Smart App Control is on (1) or in evaluation (2). When
  // it is off or its value is absent, no step is added and the signature is not checked.
  void smart_app_control() {
    const RegLocation location = at(RegRoot::local_machine, CODE_INTEGRITY_POLICY);
    auto value = system_.registry.read_value(location, SMART_APP_CONTROL);
    if (!value) {
      unreadable(location, "Smart App Control's state", value.error());
      return;
    }
    // Missing before Windows 11; 0 is off.
    if (!*value || ((*value)->type == RegType::dword && (*value)->dword == 0)) return;
    const RegValue& state = **value;
    JsonValue details{{"what", "smart_app_control"}, {"at", location_details(location, &state)}};
    // A value of another type or above 2 is reported for information only. After this test the
    // state can only be 1 or 2, which is why the single flag below is enough to tell them apart.
    if (state.type != RegType::dword || state.dword > 2) {
      add(make_step(
          StepKind::start, Verdict::info,
          std::string(SMART_APP_CONTROL) + " in " + key_text(location) + " is " +
              (state.type == RegType::dword ? std::to_string(state.dword) : type_name(state)) +
              ", a state of Smart App Control that is not known",
          "", std::move(details)));
      return;
    }
    const bool on = state.dword == 1;
    const std::string is = on ? "Smart App Control is on"
                              : "Smart App Control is in evaluation, and Windows may turn it on";
    auto signature = system_.files.signature(host_path_);
    // Whether the host would be accepted is open when its signature cannot be checked, so known is
    // cleared even though the state itself was read.
    if (!signature) {
      reading_.known = false;
      add(make_step(StepKind::start, Verdict::warn,
                    is + ", and the signature of " + in_quotes(host_path_) +
                        " cannot be checked: " + system_.describe(signature.error()),
                    read_again_fix(RegRoot::current_user), std::move(details)));
      return;
    }
    details["signature"] = signature_name(signature->state);
    details["signature_code"] = signature->code;
    if (signature->state == SignatureState::valid) {
      add(make_step(StepKind::start, Verdict::ok,
                    is + ", and " + in_quotes(host_path_) + " carries a valid signature", "",
                    std::move(details)));
      return;
    }
    // The reason differs by state: a file without a signature is plainly "not signed", while one
    // whose signature is rejected also carries Windows' message for the code, trimmed and put on
    // one line to fit the sentence.
    const std::string unsigned_host =
        in_quotes(host_path_) + (signature->state == SignatureState::none
                                     ? " is not signed"
                                     : " carries a signature that Windows does not accept (" +
                                           one_line(trim_trailing_ascii_whitespace(
                                               system_.messages.os_message(signature->code))) +
                                           ")");
    // The same unsigned host is a failure with the control on, and only a warning in evaluation,
    // where nothing is refused yet.
    if (on) {
      refused(make_step(StepKind::start, Verdict::fail,
                        is + ", and " + unsigned_host + ": Windows refuses to start it",
                        signed_host_fix(), std::move(details)));
    } else {
      add(make_step(StepKind::start, Verdict::warn,
                    is + "; " + unsigned_host + ", and would then be refused", signed_host_fix(),
                    std::move(details)));
    }
  }

  // Lists the rule collections with their rule counts and enforcement, then leaves the judgement
  // to rule_set(). The rules themselves are not evaluated, so the result is information and never
  // sets refused.
  void applocker() {
    const RegLocation location = at(RegRoot::local_machine, APPLOCKER);
    auto collections = system_.registry.subkey_names(location);
    if (!collections) {
      unreadable(location, "AppLocker's rules", collections.error());
      return;
    }
    if (collections->empty()) return;
    std::string found;
    JsonValue listed = JsonValue::array();
    for (const std::string& collection : *collections) {
      const RegLocation collection_key =
          at(RegRoot::local_machine, location.key + "\\" + collection);
      auto rules = system_.registry.subkey_names(collection_key);
      // A failed read inside a collection ends the whole check. No partial list is reported, only
      // the step that says what could not be read.
      if (!rules) {
        unreadable(collection_key, "AppLocker's rules", rules.error());
        return;
      }
      auto mode = system_.registry.read_value(collection_key, ENFORCEMENT_MODE);
      if (!mode) {
        unreadable(collection_key, "AppLocker's enforcement mode", mode.error());
        return;
      }
      // Kept when the value is absent or not a DWORD. A DWORD of 1 reads "enforced", 0 reads
      // "audit only", and any other number is shown as it is.
      std::string enforcement = "enforcement not configured";
      if (*mode && (*mode)->type == RegType::dword) {
        enforcement = (*mode)->dword == 1   ? "enforced"
                      : (*mode)->dword == 0 ? "audit only"
                                            : "enforcement " + std::to_string((*mode)->dword);
      }
      // Builds a text such as "Exe (3 rules, enforced), Script (1 rule, audit only)"; the same
      // data goes into the JSON details as separate fields.
      found += (found.empty() ? "" : ", ") + collection + " (" + std::to_string(rules->size()) +
               (rules->size() == 1 ? " rule, " : " rules, ") + enforcement + ")";
      listed.push_back(
          {{"collection", collection}, {"rules", rules->size()}, {"enforcement", enforcement}});
    }
    rule_set("AppLocker has rule collections in " + key_text(location) + ": " + found,
             "AppLocker's default rules",
             JsonValue{{"what", "applocker"}, {"collections", std::move(listed)}});
  }

  // Reads both roots separately, and each one with settings gets its own step. As with AppLocker,
  // the rules are counted as present but not evaluated.
  void software_restriction() {
    for (const RegRoot root : {RegRoot::local_machine, RegRoot::current_user}) {
      const RegLocation location = at(root, SAFER);
      auto levels = system_.registry.subkey_names(location);
      if (!levels) {
        unreadable(location, "Software Restriction Policies", levels.error());
        continue;
      }
      auto default_level = system_.registry.read_value(location, DEFAULT_LEVEL);
      if (!default_level) {
        unreadable(location, "Software Restriction Policies", default_level.error());
        continue;
      }
      const bool has_default = *default_level && (*default_level)->type == RegType::dword;
      // An existing key with neither a default level nor any level subkey restricts nothing that
      // could be reported. One of the two is enough to go on.
      if (!has_default && levels->empty()) continue;
      std::string found = "Software Restriction Policies are set in " + key_text(location) + ":";
      JsonValue details{{"what", "software_restriction"}, {"at", location_details(location)}};
      if (has_default) {
        found += " default level " + safer_level_name((*default_level)->dword);
        details["default_level"] = (*default_level)->dword;
      }
      std::string with_rules;
      JsonValue rule_levels = JsonValue::array();
      for (const std::string& level : *levels) {
        std::uint32_t number = 0;
        const char* end = level.data() + level.size();
        const auto [stop, error] = std::from_chars(level.data(), end, number);
        // The whole name must be a decimal number that fits 32 bits. "262144" is 0x40000 and
        // becomes "Unrestricted"; "12x" stops early and an oversized number sets the error, so
        // both are shown as they are stored.
        const bool numeric = !level.empty() && error == std::errc() && stop == end;
        with_rules +=
            (with_rules.empty() ? "" : ", ") + (numeric ? safer_level_name(number) : level);
        rule_levels.push_back(level);
      }
      if (!with_rules.empty()) {
        // With a default level the text reads "default level Disallowed; rules at the levels
        // Unrestricted". Without one the semicolon is left out, because the text so far ends in a
        // colon.
        found += std::string(has_default ? ";" : "") + " rules at the levels " + with_rules;
      }
      details["rule_levels"] = std::move(rule_levels);
      rule_set(found, "the usual rules of Software Restriction Policies", std::move(details));
    }
  }

 private:
  void add(Step step) { reading_.steps.push_back(std::move(step)); }

  // Use this instead of add() for a finding that blocks a start: the flag is never reset, so one
  // refusal marks the whole reading.
  void refused(Step step) {
    reading_.refused = true;
    add(std::move(step));
  }

  // A read failure is a warning and never a refusal. It clears known, so the caller can tell a
  // reading without findings from one that is incomplete.
  void unreadable(const RegLocation& location, std::string_view what, const IoError& error) {
    reading_.known = false;
    add(make_step(StepKind::start, Verdict::warn,
                  std::string(what) + " in " + key_text(location) +
                      " cannot be read, so whether Windows lets the browser start the host is not "
                      "known: " +
                      system_.describe(error),
                  read_again_fix(location.root), location_details(location)));
  }

  void unreadable_environment(std::string_view variable, const IoError& error) {
    reading_.known = false;
    add(make_step(StepKind::start, Verdict::warn,
                  "the variable " + std::string(variable) +
                      " of this prompt cannot be read: " + system_.describe(error),
                  read_again_fix(RegRoot::current_user)));
  }

  // The browser's COMSPEC could not be read: the probe runs this prompt's.
  void comspec_unknown() {
    auto prompt = system_.probes.environment_variable("COMSPEC");
    // Filled only when the variable was read and is set; otherwise command_interpreter stays
    // empty. A failure here adds no further step, as the caller has already reported the registry
    // read.
    if (prompt && *prompt) reading_.command_interpreter = **prompt;
  }

  // This prompt's COMSPEC, said when it differs from the browser's (nullopt: the browser has
  // none).
  static std::string prompt_differs(const std::optional<std::string>& prompt,
                                    std::optional<std::string_view> browser_value) {
    if (!prompt) return browser_value ? "; this prompt has no COMSPEC, but the browser has" : "";
    if (!browser_value) {
      return "; in this prompt COMSPEC is " + in_quotes(*prompt) + ", but the browser has none";
    }
    // Paths that differ only in case name the same program here, so no difference is mentioned.
    if (same_text_ignoring_case(*prompt, *browser_value)) return "";
    return "; in this prompt COMSPEC is " + in_quotes(*prompt) +
           ", but the browser gets the value of the registry";
  }

  // Rules that may refuse a host outside the folders their usual rules allow.
  void rule_set(std::string found, std::string_view usual_rules, JsonValue details) {
    // Three outcomes: true adds the warning text and a fix, false leaves the bare finding, and
    // nullopt does the same after the failed variable has got its own step.
    const auto outside = outside_usual_folders();
    Fix fix;
    if (outside && *outside) {
      found += "; the host lies outside %ProgramFiles% and %WINDIR%, the folders that " +
               std::string(usual_rules) +
               " allow, so they may refuse it (the probes below show it)";
      fix = per_machine_fix();
    }
    add(make_step(StepKind::start, Verdict::info, std::move(found), std::move(fix),
                  std::move(details)));
  }

  // Whether the host lies outside %ProgramFiles% and %WINDIR%; nullopt when that is not known.
  std::optional<bool> outside_usual_folders() {
    // The answer depends only on the host path and this process's environment, so it is worked out
    // once and reused by the later rule sets.
    if (outside_) return *outside_;
    bool inside = false;
    // In a 32-bit process ProgramFiles names the x86 folder and ProgramW6432 the 64-bit one, so
    // both are tried. An unset variable is skipped, while a failed read leaves outside_ empty and
    // the next call tries again.
    for (const std::string_view variable : {"ProgramFiles", "ProgramW6432", "SystemRoot"}) {
      auto folder = system_.probes.environment_variable(variable);
      if (!folder) {
        unreadable_environment(variable, folder.error());
        return std::nullopt;
      }
      if (*folder && is_inside(host_path_, **folder)) inside = true;
    }
    outside_ = !inside;
    return outside_;
  }

  static std::string_view signature_name(SignatureState state) {
    switch (state) {
      case SignatureState::valid:
        return "valid";
      case SignatureState::none:
        return "none";
      case SignatureState::not_trusted:
        break;
    }
    // The rejected state breaks out of the switch to this line, so every path returns a name.
    return "not_trusted";
  }

  const System& system_;
  const Browser& browser_;
  // A copy, unlike the references around it, so the reader does not depend on the text behind the
  // caller's view.
  std::string host_path_;
  StartPolicyReading& reading_;
  // Empty until outside_usual_folders() has read all its variables without a failure.
  std::optional<bool> outside_;
};

}  // namespace

StartPolicyReading read_start_policy(const System& system, const Browser& browser,
                                     std::string_view host_path, std::span<const StartMode> modes) {
  StartPolicyReading reading;
  StartPolicyReader reader(system, browser, host_path, reading);
  // A browser that starts the host directly never touches cmd.exe, so faults in COMSPEC or
  // DisableCMD would be misleading there and are not looked for.
  if (std::ranges::find(modes, StartMode::chrome_cmd) != modes.end()) {
    reader.comspec();
    reader.disable_cmd();
    // Empty when the browser has no usable value or no substitute was found; there is then no
    // program name to look up.
    if (!reading.command_interpreter.empty()) {
      reader.run_as_admin(reading.command_interpreter, "cmd.exe");
    }
  }
  reader.run_as_admin(host_path, "the host");
  reader.smart_app_control();
  reader.applocker();
  reader.software_restriction();
  return reading;
}

}  // namespace tarnwick
