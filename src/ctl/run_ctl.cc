/*
 * Turns the command line into the Outcome of one command: parse_arguments picks the command, and
 * install, repair, uninstall or the check then work through the System they are given.
 */
#include "ctl/run_ctl.h"

#include "ctl/arguments.h"
#include "ctl/check.h"
#include "ctl/repair.h"
#include "ctl/report.h"
#include "resources/version.h"

namespace tarnwick {

Outcome run_ctl(std::span<const std::string> arguments, std::string_view host_folder,
                const System& system) {
  auto options = parse_arguments(arguments);
  // A usage error ends here, before any command has been given the system.
  if (!options) return Outcome{2, "", options.error()};
  switch (options->command) {
    case Command::install:
      return install(*options, host_folder, system);
    case Command::repair:
      return repair(*options, host_folder, system);
    case Command::uninstall:
      return uninstall(*options, host_folder, system);
    case Command::check: {
      CheckRequest request{std::string(host_folder), std::string(PRODUCT_VERSION), {}};
      // One entry per format, in the order given; without formats, `asked` stays empty.
      for (const FormatOptions& format : options->formats) request.asked.push_back(format.ids);
      const CheckReport report = run_check(system, request);
      // The status comes from the report, so choosing JSON or text cannot change it.
      return Outcome{report.exit_status,
                     options->json ? render_json(report) : render_text(report, options->verbose),
                     ""};
    }
    case Command::version:
      return Outcome{0, "tarnwick_nmh_ctl " + std::string(PRODUCT_VERSION) + "\n", ""};
    case Command::help:
      break;
  }
  return Outcome{0, usage_text(), ""};
}

}  // namespace tarnwick
