#include "ctl/check_probes.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app_link/peer_check.h"
#include "base/error_text.h"
#include "ctl/browsers.h"
#include "ctl/check_policy.h"
#include "ctl/start_refusal.h"
#include "wire/frame.h"
#include "wire/messages.h"

namespace tarnwick {

namespace {

// "Chrome", "Chrome and Edge (Edge chooses: ...)", "Chrome, Chromium and Edge"
std::string join_browsers(const std::vector<StartReason>& browsers) {
  std::string out;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    if (i > 0) out += i + 1 == browsers.size() ? " and " : ", ";
    out += browsers[i].browser;
    if (!browsers[i].why.empty()) out += " (" + browsers[i].why + ")";
  }
  return out;
}

// 1234 ms as "1.2 s"
std::string seconds(std::uint32_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
  return text;
}

// Where cmd.exe is refused: the browsers of the probe start the host without it.
std::string direct_start_fix(const std::vector<StartReason>& reasons) {
  std::string names;
  std::string commands;
  for (const StartReason& reason : reasons) {
    const auto row = std::ranges::find(browsers(), reason.browser, &Browser::name);
    if (row == browsers().end() || row->launch.direct == DirectStart::never) continue;
    names += (names.empty() ? "" : ", ") + std::string(row->name);
    commands += (commands.empty() ? "" : " & ") + direct_start_command(*row);
  }
  return "let " + names +
         " start the host without cmd.exe, from an administrator prompt: " + commands;
}

// What each browser gives the extension for a reply of `length` bytes, those that give the same
// text named together.
std::string too_large_answers(const std::vector<StartReason>& browsers_of_start,
                              std::uint32_t length) {
  std::vector<std::pair<std::string, std::vector<StartReason>>> by_text;
  for (const StartReason& reason : browsers_of_start) {
    const auto row = std::ranges::find(browsers(), reason.browser, &Browser::name);
    if (row == browsers().end()) continue;
    std::string text = row->answers.too_large_reply(length);
    auto same = std::ranges::find(by_text, text, &decltype(by_text)::value_type::first);
    if (same == by_text.end()) same = by_text.insert(same, {std::move(text), {}});
    same->second.push_back({reason.browser, ""});
  }
  std::string out;
  for (const auto& [text, names] : by_text) {
    out += "; " + join_browsers(names) + (names.size() == 1 ? " gives" : " give") +
           " the extension: " + text;
  }
  return out;
}

constexpr std::string_view FIX_EXIT =
    "the host must end by itself, with status 0 and nothing on standard error, when its "
    "standard input ends; reinstall tarnwick_nmh.exe from the release package";

}  // namespace

Step probe_host_start(const System& system, const HostStart& start,
                      const std::vector<StartReason>& browsers) {
  const StartFacts& facts = start_facts(start.mode);
  const std::string how = "started " + std::string(facts.how) + ", as " + join_browsers(browsers) +
                          (browsers.size() == 1 ? " starts" : " start") + " it (" +
                          in_quotes(start.host_path) + ", caller " + start.caller + ")";
  JsonValue details{{"host", start.host_path}, {"caller", start.caller}, {"as", facts.name}};
  JsonValue reasons = JsonValue::array();
  for (const StartReason& reason : browsers) {
    reasons.push_back({{"browser", reason.browser}, {"why", reason.why}});
  }
  details["browsers"] = std::move(reasons);
  auto step = [&](Verdict verdict, std::string found, std::string_view fix = {}) {
    return make_step(StepKind::host_start, verdict, how + ": " + found, std::string(fix),
                     std::move(details));
  };

  const std::string direct_fix =
      start.mode == StartMode::chrome_cmd ? direct_start_fix(browsers) : std::string();
  const RefusedStart refused{start, direct_fix};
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
    if (auto why = explain_start_error(run.error(), refused)) {
      return step(Verdict::fail, "could not start: " + why->cause, why->fix);
    }
    constexpr std::string_view fix =
        "check that tarnwick_nmh.exe is the host from the release package and may run here";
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
  details["answered"] = run->answered;
  details["answer_ms"] = run->answer_ms;
  details["ended"] = run->ended;
  details["end_ms"] = run->end_ms;
  details["exit_code"] = run->exit_code;
  details["standard_error"] = run->standard_error;
  if (run->too_large_reply) {
    details["too_large_reply"] = *run->too_large_reply;
    return step(Verdict::fail,
                "announced a reply of " + std::to_string(*run->too_large_reply) +
                    " bytes, over the " + std::to_string(MAX_FRAME_LEN) + " that a browser takes" +
                    too_large_answers(browsers, *run->too_large_reply),
                "reinstall tarnwick_nmh.exe from the release package: its replies are never over "
                "1 MiB");
  }

  std::string answered = run->answered
                             ? "answered its first message after " + seconds(run->answer_ms) + "; "
                             : "gave no answer to its first message; ";
  std::string standard_error;
  if (!run->standard_error.empty()) {
    standard_error = ", standard error: " + one_line(run->standard_error);
  }
  if (!run->ended) {
    return step(Verdict::fail,
                answered + "still running " + seconds(run->end_ms) +
                    " after its input ended, so it was ended by force" + standard_error,
                FIX_EXIT);
  }
  const std::string ended = answered + "ended " + seconds(run->end_ms) +
                            " after its input ended, with status " + std::to_string(run->exit_code);
  if (!run->answered) {
    if (auto why = explain_exit_status(run->exit_code, refused)) {
      return step(Verdict::fail, answered + why->cause + standard_error, why->fix);
    }
  }
  if (run->exit_code != 0) return step(Verdict::fail, ended + standard_error, FIX_EXIT);
  if (!run->answered) {
    return step(Verdict::fail, ended + standard_error,
                "the host must answer every message; reinstall tarnwick_nmh.exe from the release "
                "package");
  }
  if (run->reply != unavailable_reply()) {
    return step(Verdict::fail, ended + ", but its answer was " + in_quotes(run->reply),
                "the answer of a host that reaches no application is {\"code\":\"unavailable\","
                "\"t\":\"error\"}; reinstall tarnwick_nmh.exe from the release package");
  }
  if (!run->standard_error.empty() && facts.stderr_shared_with_cmd) {
    // Through cmd.exe one standard error serves cmd.exe and the host alike, and cmd.exe has its
    // own complaints (Wine's says "Invalid function." about the pipes); the browser shows
    // neither. The host's own lines would also show where it is alone.
    return step(Verdict::warn,
                ended + "; cmd.exe and the host, which share standard error in this way, wrote: " +
                    one_line(run->standard_error),
                "none needed unless the text is the host's (it starts with \"Error:\")");
  }
  if (!run->standard_error.empty()) return step(Verdict::fail, ended + standard_error, FIX_EXIT);
  const auto grace_ms = static_cast<std::uint32_t>(start.grace.count());
  if (run->end_ms > grace_ms) {
    // The browser would have ended it by force: harmless, but slow.
    return step(Verdict::warn,
                ended + "; the browser ends a host by force " + seconds(grace_ms) +
                    " after closing its input",
                "none needed if the machine was busy; run tarnwick_nmh_ctl check again");
  }
  return step(Verdict::ok, ended + ", nothing on standard error");
}

Step probe_application(const System& system) {
  const std::string pipe = system.probes.app_pipe_name();
  JsonValue details{{"pipe", pipe}};
  IoResult<void> checked = system.probes.check_app_pipe();
  if (checked) {
    details["state"] = "same_user";
    return make_step(StepKind::application, Verdict::ok,
                     pipe + " is served by a process of this Windows user", "", std::move(details));
  }
  const IoError& error = checked.error();
  if (error.kind() == ErrorKind::NotFound) {
    details["state"] = "not_running";
    return make_step(StepKind::application, Verdict::info,
                     pipe + ": the application is not running (nothing serves the pipe)",
                     "start the Tarnwick application; until then the host answers every message "
                     "with {\"code\":\"unavailable\",\"t\":\"error\"}",
                     std::move(details));
  }
  if (error.os_code() == OS_ERROR_PIPE_BUSY) {
    details["state"] = "busy";
    return make_step(StepKind::application, Verdict::warn,
                     pipe + " is served, but every instance was busy, so its user was not checked",
                     "run tarnwick_nmh_ctl check again", std::move(details));
  }
  if (is_other_user_refusal(error)) {
    details["state"] = "other_user";
    return make_step(
        StepKind::application, Verdict::fail,
        pipe + " is served by a process of another Windows user: the host refuses it",
        "end the program of the other user that serves this pipe, and run the Tarnwick "
        "application as this user; if TARNWICK_IPC_DIR is set, it must name this user's "
        "application",
        std::move(details));
  }
  details["state"] = "error";
  return make_step(StepKind::application, Verdict::fail, pipe + ": " + system.describe(error),
                   "start the Tarnwick application as this user", std::move(details));
}

}  // namespace tarnwick
