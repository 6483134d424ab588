#include "ctl/run_ctl.h"

#include "ctl/arguments.h"
#include "ctl/check.h"

namespace tarnwick {

Outcome run_ctl(std::span<const std::string> arguments, std::string_view host_folder,
                Registry& registry, FileSystem& files, Probes& probes) {
  auto options = parse_arguments(arguments);
  if (!options) return Outcome{2, "", options.error()};
  switch (options->command) {
    case Command::install:
      return install(*options, host_folder, registry, files);
    case Command::uninstall:
      return uninstall(*options, host_folder, registry, files);
    case Command::check: {
      const CheckReport report = run_check(registry, files, probes);
      return Outcome{report.exit_status, options->json ? render_json(report) : render_text(report),
                     ""};
    }
    case Command::help:
      break;
  }
  return Outcome{0, usage_text(), ""};
}

}  // namespace tarnwick
