#include "ctl/check_probes.h"

#include "app_link/peer_check.h"
#include "ctl/report.h"

namespace tarnwick {

namespace {

// "Chrome", "Chrome and Edge", "Chrome, Chromium and Edge"
std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::string_view mode_name(StartMode mode) {
  switch (mode) {
    case StartMode::chrome_cmd:
      return "chrome_cmd";
    case StartMode::firefox:
      break;
  }
  return "firefox";
}

}  // namespace

Step probe_host_start(const System& system, const HostStart& start,
                      const std::vector<std::string_view>& browsers) {
  const bool shared_stderr = start.mode == StartMode::chrome_cmd;
  const std::string how = "started as " + join_names(browsers) +
                          (browsers.size() == 1 ? " starts" : " start") + " it (" +
                          in_quotes(start.host_path) + ", caller " + start.caller + ")";
  JsonValue details{
      {"host", start.host_path}, {"caller", start.caller}, {"as", mode_name(start.mode)}};
  const std::string fix_exit =
      "the host must end by itself, with status 0 and nothing on standard error, when its "
      "standard input ends; reinstall tarnwick_nmh.exe from the release package";
  IoResult<HostRun> run = system.probes.start_host(start);
  if (!run) {
    return make_step(
        StepKind::host_start, Verdict::fail,
        how + ": could not start: " + system.describe(run.error()),
        "check that tarnwick_nmh.exe is the host from the release package and may run here",
        std::move(details));
  }
  details["ended"] = run->ended;
  details["exit_code"] = run->exit_code;
  details["standard_error"] = run->standard_error;
  if (!run->ended) {
    return make_step(StepKind::host_start, Verdict::fail,
                     how + ": still running after its input ended; it was ended by force", fix_exit,
                     std::move(details));
  }
  if (run->exit_code != 0) {
    std::string found = how + ": ended with status " + std::to_string(run->exit_code);
    if (!run->standard_error.empty()) found += ", standard error: " + one_line(run->standard_error);
    return make_step(StepKind::host_start, Verdict::fail, std::move(found), fix_exit,
                     std::move(details));
  }
  if (!run->standard_error.empty() && shared_stderr) {
    // Chrome's way through cmd.exe hands one standard error to cmd.exe and the host alike, and
    // cmd.exe has its own complaints (Wine's says "Invalid function." about the pipes); Chrome
    // shows neither. The host's own lines would also show where it is alone.
    return make_step(StepKind::host_start, Verdict::warn,
                     how +
                         ": ended with status 0; cmd.exe and the host, which share standard "
                         "error in this way, wrote: " +
                         one_line(run->standard_error),
                     "none needed unless the text is the host's (it starts with \"Error:\")",
                     std::move(details));
  }
  if (!run->standard_error.empty()) {
    return make_step(
        StepKind::host_start, Verdict::fail,
        how + ": ended with status 0 but wrote to standard error: " + one_line(run->standard_error),
        fix_exit, std::move(details));
  }
  return make_step(StepKind::host_start, Verdict::ok,
                   how + ": ended with status 0 on end of input, nothing on standard error", "",
                   std::move(details));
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
