#include "ctl/check_machine_files.h"

#include "ctl/machine_files.h"
#include "ctl/windows_path.h"

namespace tarnwick {

MachineFilesCheck check_machine_files(const CheckContext& context, const ManifestFormat& format,
                                      std::span<const std::string> ids, const std::string& manifest,
                                      const std::string& host) {
  const System& system = context.system;
  const std::vector<std::string> files{manifest, host};
  const MachineFilesTrust trust = judge_machine_files(system, files);
  MachineFilesCheck out;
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
    for (std::size_t i = 0; i < trust.findings.size(); ++i) {
      const AccessFinding& finding = trust.findings[i];
      found += (i == 0 ? "" : "; ") + finding_text(finding);
      details.push_back({{"path", finding.path},
                         {"account", finding.account},
                         {"sid", finding.access.sid},
                         {"owner", finding.access.owner},
                         {"rights", finding_rights(finding)}});
    }
    std::string rerun = "install --machine";
    for (const std::string& id : ids) rerun += " " + std::string(format.option) + " " + id;
    const SafePlaceFix fix = safe_place_fix(parent_folder(host), rerun);
    // robocopy ends with status 1 when it copied files, so the two are joined with "&".
    out.steps.push_back(make_step(
        StepKind::machine_files, Verdict::fail, std::move(found),
        Fix{"from an administrator command prompt, copy the programs under %ProgramFiles% and "
            "register them from there (or install the package for every user: " +
                fix.package + "):",
            fix.copy + " & " + fix.register_copy},
        JsonValue{{"findings", std::move(details)}}));
  }
  for (const UnreadSecurity& unread : trust.unread) {
    out.known = false;
    out.steps.push_back(make_step(
        StepKind::machine_files, Verdict::warn,
        "who may change " + unread.what + " cannot be read: " + system.describe(unread.error) +
            "; whether other accounts than the administrators may change what every user's "
            "browser starts is not known",
        Fix{"run the check again from an administrator command prompt:",
            context.commands.check()}));
  }
  return out;
}

}  // namespace tarnwick
