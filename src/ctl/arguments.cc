#include "ctl/arguments.h"

#include <algorithm>

#include "ctl/extension_id.h"

namespace tarnwick {

namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message) + "\n" + usage_text());
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

}  // namespace

std::string usage_text() {
  return "usage: tarnwick_nmh_ctl install [--chrome ID]... [--firefox ID]... [--machine]\n"
         "       tarnwick_nmh_ctl uninstall [--chrome] [--firefox] [--machine]\n"
         "       tarnwick_nmh_ctl check [--json]\n"
         "  --chrome ID    a Chrome, Edge or Chromium extension ID (32 letters a-p)\n"
         "  --firefox ID   a Firefox add-on ID (name@domain or {GUID})\n"
         "  --machine      for every user of this computer (HKLM): needs an administrator\n"
         "                 prompt; without it, for the current user (HKCU)\n";
}

std::expected<Options, std::string> parse_arguments(std::span<const std::string> arguments) {
  if (arguments.empty()) return refuse("tarnwick_nmh_ctl: say install, uninstall or check");
  Options options;
  const std::string& command = arguments.front();
  if (command == "help" || command == "--help" || command == "-h" || command == "/?") {
    return options;
  }
  if (command == "install") {
    options.command = Command::install;
  } else if (command == "uninstall") {
    options.command = Command::uninstall;
  } else if (command == "check") {
    options.command = Command::check;
  } else {
    return refuse("tarnwick_nmh_ctl: unknown command \"" + command + "\"");
  }

  const std::string prefix = "tarnwick_nmh_ctl " + command + ": ";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takes_id =
        options.command == Command::install && (argument == "--chrome" || argument == "--firefox");
    if (takes_id) {
      if (i + 1 == arguments.size()) return refuse(prefix + argument + " needs an ID after it");
      const std::string& id = arguments[++i];
      if (argument == "--chrome") {
        if (!is_chrome_extension_id(id)) {
          return refuse(prefix + "\"" + id +
                        "\" is not a Chrome extension ID: 32 letters from a to p (lower case)");
        }
        add_once(options.chrome_ids, id);
      } else {
        if (!is_firefox_addon_id(id)) {
          return refuse(prefix + "\"" + id +
                        "\" is not a Firefox add-on ID: name@domain or {GUID}");
        }
        add_once(options.firefox_ids, id);
      }
    } else if (options.command == Command::uninstall && argument == "--chrome") {
      options.chrome = true;
    } else if (options.command == Command::uninstall && argument == "--firefox") {
      options.firefox = true;
    } else if (options.command != Command::check && argument == "--machine") {
      options.machine = true;
    } else if (options.command == Command::check && argument == "--json") {
      options.json = true;
    } else {
      return refuse(prefix + "unknown argument \"" + argument + "\"");
    }
  }
  if (options.command == Command::install && options.chrome_ids.empty() &&
      options.firefox_ids.empty()) {
    return refuse(prefix + "give at least one --chrome ID or --firefox ID");
  }
  if (options.command == Command::uninstall && !options.chrome && !options.firefox) {
    options.chrome = options.firefox = true;
  }
  return options;
}

}  // namespace tarnwick
