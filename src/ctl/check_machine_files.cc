/*
 * Turns the judgement of who may change the manifest, the host and the folders above them into
 * steps of the report. A trusted result gives one ok step and ends there. Otherwise all findings
 * share one failed step, and every item whose security could not be read adds a warning of its
 * own, so a result can hold both.
 */
#include "ctl/check_machine_files.h"

#include "ctl/machine_files.h"
#include "ctl/windows_path.h"

namespace tarnwick {

MachineFilesCheck check_machine_files(const System& system, std::string_view install_option,
                                      const std::string& manifest, const std::string& host) {
  const std::vector<std::string> files{manifest, host};
  const MachineFilesTrust trust = judge_machine_files(system, files);
  MachineFilesCheck out;
  // This return leaves known at true; only the loop over unread items clears it.
  if (trust.trusted()) {
    out.steps.push_back(make_step(StepKind::machine_files, Verdict::ok,
                                  "only administrators may change the manifest, the host and "
                                  "the folders above them"));
    return out;
  }
  if (!trust.findings.empty()) {
    std::string found =
        "accounts other than the administrators may change what every user's browser starts: ";
    JsonValue details = JsonValue::array();
    // Each finding is written twice in the same pass, as text joined with "; " and as a JSON
    // object, so the two lists keep the same order and length.
    for (std::size_t i = 0; i < trust.findings.size(); ++i) {
      const AccessFinding& finding = trust.findings[i];
      found += (i == 0 ? "" : "; ") + finding_text(finding);
      details.push_back({{"path", finding.path},
                         {"account", finding.account},
                         {"sid", finding.access.sid},
                         {"owner", finding.access.owner},
                         {"rights", finding_rights(finding)}});
    }
    // The fix starts from the folder of the host, not of the manifest. ID stays a placeholder,
    // since no extension IDs reach this function.
    const SafePlaceFix fix = safe_place_fix(
        parent_folder(host), "install --machine " + std::string(install_option) + " ID");
    out.steps.push_back(make_step(
        StepKind::machine_files, Verdict::fail, std::move(found),
        "from an administrator prompt, install the package for every user: " + fix.package +
            "; or copy the programs under %ProgramFiles% and register them from there: " +
            fix.copy + ", then " + fix.register_copy,
        JsonValue{{"findings", std::move(details)}}));
  }
  // Runs after findings too: what was found stays a failure, while known = false says that there
  // may be more to find.
  for (const UnreadSecurity& unread : trust.unread) {
    out.known = false;
    out.steps.push_back(make_step(
        StepKind::machine_files, Verdict::warn,
        "who may change " + unread.what + " cannot be read: " + system.describe(unread.error) +
            "; whether other accounts than the administrators may change what every user's "
            "browser starts is not known",
        "run the check again from an administrator prompt"));
  }
  return out;
}

}  // namespace tarnwick
