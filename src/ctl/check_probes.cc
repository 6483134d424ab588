/*
 * Starts the host as a browser would and judges what it shows, and finds out who serves the pipe
 * that a host started by a browser would open. Both probes reach the machine through the System in
 * the context and turn the outcome into a Step: a verdict, a sentence, a fix and JSON details.
 * Each works as a chain of early returns, so the first case that applies decides and later cases
 * rely on the earlier ones being ruled out. The pipe probe works out the name twice, from the
 * registry as a browser gets it and from this process's environment, because a difference between
 * the two explains an application that runs but is not found.
 */
#include "ctl/check_probes.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "app_link/peer_check.h"
#include "app_link/pipe_name.h"
#include "base/error_text.h"
#include "base/utf16.h"
#include "ctl/browser_environment.h"
#include "ctl/browsers.h"
#include "ctl/check_policy.h"
#include "ctl/start_refusal.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick {

namespace {

// "Chrome", "Chrome and Edge (as it chooses)", "Chrome, Chromium and Edge"
std::string join_browsers(const std::vector<StartReason>& browsers) {
  std::string out;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    // The separator goes in front of each name but the first: with three names, index 1 gets a
    // comma and index 2, the last, gets " and ". With two, index 1 is already the last, so no
    // comma appears.
    if (i > 0) out += i + 1 == browsers.size() ? " and " : ", ";
    out += browsers[i].browser;
    if (!browsers[i].note.empty()) out += " (" + browsers[i].note + ")";
  }
  return out;
}

// 1234 ms as "1.2 s"
std::string seconds(std::uint32_t milliseconds) {
  // The largest 32-bit count, 4294967295 ms, prints as "4294967.3 s", so 32 bytes hold any value.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
  return text;
}

// Where cmd.exe is refused: the browsers of the probe start the host without it.
Fix without_cmd_fix(const std::vector<StartReason>& reasons) {
  // Holds pointers into the table behind browsers(), not copies. A reason whose name has no row
  // there is skipped, so the fix can cover fewer browsers than the probe names.
  std::vector<const Browser*> rows;
  for (const StartReason& reason : reasons) {
    const auto row = std::ranges::find(browsers(), reason.browser, &Browser::name);
    if (row != browsers().end()) rows.push_back(&*row);
  }
  return direct_start_fix(rows);
}

// What each browser gives the extension for a reply of `length` bytes, those that give the same
// text named together.
std::string too_large_answers(const std::vector<StartReason>& browsers_of_start,
                              std::uint32_t length) {
  // A vector of pairs, searched linearly, keeps the texts in the order in which the browsers first
  // gave them; a map would sort them by text.
  std::vector<std::pair<std::string, std::vector<StartReason>>> by_text;
  for (const StartReason& reason : browsers_of_start) {
    const auto row = std::ranges::find(browsers(), reason.browser, &Browser::name);
    if (row == browsers().end()) continue;
    std::string text = row->answers.too_large_reply(length);
    auto same = std::ranges::find(by_text, text, &decltype(by_text)::value_type::first);
    // The insert may move the vector's storage, which makes the old iterator invalid, so `same`
    // takes the one insert returns before it is used below.
    if (same == by_text.end()) same = by_text.insert(same, {std::move(text), {}});
    // The note is left empty so that join_browsers prints the bare name, without the parentheses
    // the start sentence has already shown.
    same->second.push_back({reason.browser, "", ""});
  }
  // Each group begins with "; ", so the result can be appended to a sentence as it is. It is empty
  // when none of the browsers has a row in the table.
  std::string out;
  for (const auto& [text, names] : by_text) {
    out += "; " + join_browsers(names) + (names.size() == 1 ? " gives" : " give") +
           " the extension: " + text;
  }
  return out;
}

// Shared by the three failures that concern how the host ends: still running after its input
// ended, a status other than 0, and output on a standard error that is its own. The object is
// built on first use; callers copy it into their step.
const Fix& reinstall_fix() {
  static const Fix fix = in_words(
      "the host must end by itself, with status 0, when its standard input ends; unpack "
      "tarnwick_nmh.exe from the release package again");
  return fix;
}

// -------------------------------------------------------------------------------------------
// The application's pipe

constexpr std::string_view IPC_DIR = "TARNWICK_IPC_DIR";

// TARNWICK_IPC_DIR as a browser started from the Start menu has it.
struct BrowserIpcDir {
  std::optional<std::string> value;
  std::string from;  // "HKCU\Environment", or the system's key; "" when unset
};

// A key that cannot be read counts as one that sets nothing, as for the host a variable that
// cannot be read is unset.
BrowserIpcDir browser_ipc_dir(const System& system) {
  auto found = browser_variable(system.registry, IPC_DIR);
  // Two layers are tested: the outer one is a failed read, the inner one a variable that is not
  // set. Both give the same empty result.
  if (!found || !*found) return {std::nullopt, ""};
  return {(*found)->value.expanded, key_text((*found)->from)};
}

// A variable of this process's environment; one that cannot be read counts as unset, as the
// host counts it.
std::optional<std::string> variable_here(const System& system, std::string_view name) {
  // The outer test is for a failed read; the value inside is itself optional and is passed on as
  // it is, so unset stays unset.
  auto value = system.probes.environment_variable(name);
  return value ? *value : std::nullopt;
}

// The pipe the host opens where TARNWICK_IPC_DIR is `ipc_dir`, with this user's name.
std::string pipe_for(const System& system, const std::optional<std::string>& ipc_dir) {
  // The user name comes from this process even when `ipc_dir` was read from the registry, so names
  // built here differ by the directory value alone.
  const std::optional<std::string> username = variable_here(system, "USERNAME");
  // pipe_path asks for variables through this callback instead of reading the environment, which
  // lets the same rule build the name for any directory value. A name other than IPC_DIR_VARIABLE
  // is answered with the user name, so a further variable in pipe_path would need its own case
  // here.
  const std::u16string path = pipe_path([&](std::u16string_view name) {
    const std::optional<std::string>& value = name == IPC_DIR_VARIABLE ? ipc_dir : username;
    return value ? std::optional(utf8_to_utf16_lossy(*value)) : std::nullopt;
  });
  return utf16_to_utf8_lossy(path);
}

std::string ipc_dir_text(const std::optional<std::string>& value) {
  return value ? std::string(IPC_DIR) + " is " + in_quotes(*value)
               : std::string(IPC_DIR) + " is not set";
}

std::string browser_side_text(const BrowserIpcDir& browser) {
  if (!browser.value) {
    return "a browser started from the Start menu has none (neither " +
           key_text(user_environment_key()) +
           " nor the system's environment sets it), so the user " + "name decides";
  }
  return "a browser started from the Start menu has " + in_quotes(*browser.value) + ", from " +
         browser.from;
}

}  // namespace

// The order of the tests matters: a start that failed, a reply too large, a host that did not end,
// its exit status, a missing answer, a wrong answer, stray output, and last a slow end. Moving one
// up can hide a more telling cause or read a result that means nothing yet.
ProbedStart probe_host_start(const CheckContext& context, const HostStart& start,
                             const std::vector<StartReason>& browsers) {
  const System& system = context.system;
  const StartFacts& facts = start_facts(start.mode);
  const std::string how = "started " + std::string(facts.how) + ", as " + join_browsers(browsers) +
                          (browsers.size() == 1 ? " starts" : " start") + " it";
  JsonValue details{{"host", start.host_path}, {"caller", start.caller}, {"as", facts.name}};
  JsonValue reasons = JsonValue::array();
  for (const StartReason& reason : browsers) {
    reasons.push_back({{"browser", reason.browser}, {"why", reason.why}});
  }
  details["browsers"] = std::move(reasons);
  ProbedStart probed;
  // Captures by reference, so the step gets `details` as they stand at the call: whatever should
  // appear in the report must be set before. The returned `probed` is a copy that also carries the
  // answer fields, which keep their defaults when the host never started.
  auto step = [&](Verdict verdict, std::string found, Fix fix = {}) {
    probed.step =
        make_step(StepKind::host_start, verdict, how + ": " + found, std::move(fix), details);
    return probed;
  };

  // Advice to avoid cmd.exe makes sense for the mode that goes through it; the other modes carry
  // an empty fix. It travels in `refused` to both explain_start_error and explain_exit_status,
  // since a refusal can show as a failed start or as an exit status.
  const Fix direct_fix = start.mode == StartMode::chrome_cmd ? without_cmd_fix(browsers) : Fix();
  const RefusedStart refused{start, direct_fix};
  // Tested before the start, as without an interpreter path there is nothing to run.
  if (start.mode == StartMode::chrome_cmd && start.command_interpreter.empty()) {
    return step(Verdict::fail,
                "not started: COMSPEC is not set in the environment the browser gets, so it "
                "cannot run cmd.exe",
                comspec_fix());
  }
  IoResult<HostRun> run = system.probes.start_host(start);
  if (!run) {
    const auto code = run.error().os_code();
    if (code) details["error_code"] = *code;
    // A known cause comes first, with its own fix. The generic advice below is for errors that
    // have no explanation, with or without a system code.
    if (auto why = explain_start_error(run.error(), refused)) {
      return step(Verdict::fail, "could not start: " + why->cause, why->fix);
    }
    const Fix fix = in_words(
        "check that tarnwick_nmh.exe is the host from the release package and may run here");
    if (code) {
      // A code of no known cause keeps the system's own words.
      const std::string message = system.messages.os_message(*code);
      return step(Verdict::fail,
                  "could not start: Windows refused it with error " + std::to_string(*code) + ": " +
                      one_line(trim_trailing_ascii_whitespace(message)),
                  fix);
    }
    return step(Verdict::fail, "could not start: " + system.describe(run.error()), fix);
  }
  // Filled in before any verdict on the run, so a caller can see that the host answered, and how
  // fast, even when the step fails.
  probed.answered = run->answered;
  probed.answer_ms = run->answer_ms;
  details["answered"] = run->answered;
  details["answer_ms"] = run->answer_ms;
  details["ended"] = run->ended;
  details["end_ms"] = run->end_ms;
  details["exit_code"] = run->exit_code;
  details["standard_error"] = run->standard_error;
  // Comes before the test of `answered`, so that an oversized announcement is reported as such and
  // not as a missing or wrong answer.
  if (run->too_large_reply) {
    details["too_large_reply"] = *run->too_large_reply;
    return step(Verdict::fail,
                "announced a reply of " + std::to_string(*run->too_large_reply) +
                    " bytes, over the " + std::to_string(MAX_FRAME_LEN) + " that a browser takes" +
                    too_large_answers(browsers, *run->too_large_reply),
                in_words("unpack tarnwick_nmh.exe from the release package again: its replies are "
                         "never over 1 MiB"));
  }

  // Ends in "; " because each use continues with another clause, while `standard_error` below
  // begins with "; " and adds nothing when empty.
  std::string answered = run->answered
                             ? "answered its first message after " + seconds(run->answer_ms) + "; "
                             : "gave no answer to its first message; ";
  std::string standard_error;
  if (!run->standard_error.empty()) {
    standard_error = (facts.stderr_shared_with_cmd ? "; cmd.exe and the host wrote: "
                                                   : "; it wrote on standard error: ") +
                     one_line(run->standard_error);
  }
  // Must precede the tests of the exit status: a host ended by force did not choose its status, so
  // the message leaves it out.
  if (!run->ended) {
    return step(Verdict::fail,
                answered + "still running " + seconds(run->end_ms) +
                    " after its input ended, so it was ended by force" + standard_error,
                reinstall_fix());
  }
  // With an end_ms of 1200 and status 0 this reads "ended 1.2 s after its input ended, with status
  // 0".
  const std::string ended = answered + "ended " + seconds(run->end_ms) +
                            " after its input ended, with status " + std::to_string(run->exit_code);
  // The status is read as a refused start only when no answer came. A host that answered did run,
  // so its status is its own and falls to the next test.
  if (!run->answered) {
    if (auto why = explain_exit_status(run->exit_code, refused)) {
      return step(Verdict::fail, answered + why->cause + standard_error, why->fix);
    }
  }
  if (run->exit_code != 0) return step(Verdict::fail, ended + standard_error, reinstall_fix());
  // Status 0 is certain from here on, so this is a host that ended properly but said nothing.
  if (!run->answered) {
    return step(Verdict::fail, ended + standard_error,
                in_words("the host must answer every message; unpack tarnwick_nmh.exe from the "
                         "release package again"));
  }
  // The reply must equal the expected one as a whole; a different answer fails even though the
  // host ended with status 0.
  if (run->reply != unavailable_reply()) {
    return step(Verdict::fail, ended + ", but its answer was " + in_quotes(run->reply),
                in_words("the answer of a host that reaches no application is "
                         "{\"code\":\"unavailable\",\"t\":\"error\"}; unpack tarnwick_nmh.exe from "
                         "the release package again"));
  }
  // The host's own line on standard error comes only with status 1. Through cmd.exe, what is
  // there with status 0 is cmd.exe's (Wine's says "Invalid function." about the pipes), which
  // the browser shows nobody.
  if (!run->standard_error.empty() && !facts.stderr_shared_with_cmd) {
    return step(Verdict::fail, ended + standard_error, reinstall_fix());
  }
  const auto grace_ms = static_cast<std::uint32_t>(start.grace.count());
  // Ending exactly at the limit still passes: with a grace of 2000 ms, 2000 is ok and 2001 warns.
  // The comparison takes the grace's count as milliseconds, the unit of end_ms.
  if (run->end_ms > grace_ms) {
    // The browser would have ended it by force: harmless, but slow.
    return step(
        Verdict::warn,
        ended + "; the browser ends a host by force " + seconds(grace_ms) +
            " after closing its input" + standard_error,
        Fix{"none needed if the machine was busy; to look again:", context.commands.check()});
  }
  // Any output still left here was shared with cmd.exe; it is shown but does not change the
  // verdict.
  return step(Verdict::ok, ended + standard_error);
}

// Checks the name a browser's host would open first. Any result but "not found" settles the matter
// at once; only then are other names tried, to tell an application that is not running from one
// that serves a different name.
Step probe_application(const CheckContext& context) {
  const System& system = context.system;
  const std::optional<std::string> here = variable_here(system, IPC_DIR);
  const std::string here_pipe = system.probes.app_pipe_name();
  const BrowserIpcDir browser = browser_ipc_dir(system);
  const std::string pipe = pipe_for(system, browser.value);
  JsonValue details{{"pipe", pipe},
                    {"pipe_here", here_pipe},
                    {"ipc_dir",
                     {{"here", here ? JsonValue(*here) : JsonValue(nullptr)},
                      {"browser", browser.value ? JsonValue(*browser.value) : JsonValue(nullptr)},
                      {"from", browser.from}}}};
  // Said where it matters: a value in this console that a browser does not see.
  const std::string console = here_pipe == pipe
                                  ? ""
                                  : " (in this console " + ipc_dir_text(here) + ", which names " +
                                        here_pipe + "; a browser does not see it)";
  // The remark about this console is added to every state but "other_name", whose cause already
  // gives the console's value. `details` is captured by reference, so entries must be set before
  // the call.
  auto step = [&](std::string_view state, Verdict verdict, std::string found, Fix fix = {}) {
    details["state"] = state;
    if (state != "other_name") found += console;
    return make_step(StepKind::application, verdict, std::move(found), std::move(fix), details);
  };

  IoResult<void> checked = system.probes.check_pipe(pipe);
  if (checked) {
    return step("same_user", Verdict::ok, pipe + " is served by a process of this Windows user");
  }
  const IoError& error = checked.error();
  // Busy proves that a server exists but not who runs it, hence a warning and a command to check
  // again instead of a verdict on the user.
  if (error.os_code() == OS_ERROR_PIPE_BUSY) {
    return step("busy", Verdict::warn,
                pipe + " is served, but every instance was busy, so its user was not checked",
                Fix{"", context.commands.check()});
  }
  if (is_other_user_refusal(error)) {
    return step("other_user", Verdict::fail,
                pipe + " is served by a process of another Windows user: the host refuses it",
                in_words("end the program of the other user that serves this pipe, and run the "
                         "Tarnwick application as this user"));
  }
  // Other errors, such as a denied open, do not show that the name is free, so they end here and
  // do not start the search below.
  if (error.kind() != ErrorKind::NotFound) {
    return step("error", Verdict::fail, pipe + ": " + system.describe(error),
                in_words("start the Tarnwick application as this user"));
  }

  // Nothing serves it: which of our pipes are served, and by this user? The system lists them
  // (Wine cannot); the names that the environments here give are tried besides.
  std::vector<std::string> candidates;
  if (auto listed = system.probes.served_pipes()) {
    details["served"] = *listed;
    candidates = *listed;
  } else {
    // Null marks a list that could not be had, as opposed to an empty one, which means that no
    // pipe was listed.
    details["served"] = nullptr;
    details["served_unknown"] = system.describe(listed.error());
  }
  candidates.push_back(here_pipe);
  // Each key is tried by itself, not just the value a browser ends up with, so an application that
  // was started with the other key's value is found too.
  for (const RegLocation& location : {user_environment_key(), system_environment_key()}) {
    if (auto value = environment_value(system.registry, location, IPC_DIR); value && *value) {
      candidates.push_back(pipe_for(system, (*value)->expanded));
    }
  }
  // Without a directory value the user name decides, which finds an application started where the
  // variable was not set.
  candidates.push_back(pipe_for(system, std::nullopt));
  std::vector<std::string> ours;
  for (const std::string& other : candidates) {
    // `pipe` is skipped because it was just found unserved, and a name already in `ours` because
    // the sources above can yield the same one several times.
    if (other == pipe || std::ranges::find(ours, other) != ours.end()) continue;
    // Only a fully successful check counts as ours: a pipe that is busy or served by another user
    // is left out.
    if (system.probes.check_pipe(other)) ours.push_back(other);
  }
  details["ours"] = ours;
  if (ours.empty()) {
    // Information, not a failure: an application that is not running is a normal state, and the
    // host has a defined answer for it.
    return step("not_running", Verdict::info,
                "nothing serves " + pipe + ": the Tarnwick application is not running",
                in_words("start the Tarnwick application; until then the host answers every "
                         "message with {\"code\":\"unavailable\",\"t\":\"error\"}"));
  }
  std::string listed;
  for (const std::string& other : ours) listed += (listed.empty() ? "" : ", ") + other;
  Step mismatch =
      step("other_name", Verdict::fail,
           "the application serves " + listed + ", but the host a browser starts opens " + pipe,
           in_words("start the Tarnwick application from the Start menu, where it "
                    "sees " +
                    std::string(IPC_DIR) + " as a browser does"));
  mismatch.cause = "the application and the browser see different values of " +
                   std::string(IPC_DIR) + ": " + browser_side_text(browser) + "; in this console " +
                   (here ? "it is " + in_quotes(*here) : "it is not set");
  // Offered only when the console's value is set and its pipe passed the check, so the value to be
  // spread is one that demonstrably leads to the application.
  if (here && std::ranges::find(ours, here_pipe) != ours.end()) {
    // The application runs with this console's value: give it to every program instead.
    mismatch.fix.words +=
        "; or give every program the value it has in this console, then "
        "restart the browser:";
    // setx stores the value in the user's environment in the registry, where programs started
    // later get it. Running ones keep their old environment, which is why the words ask for a
    // browser restart.
    mismatch.fix.command = FixCommands::other("setx", {std::string(IPC_DIR), *here});
  }
  return mismatch;
}

}  // namespace tarnwick
