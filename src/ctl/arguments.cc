/*
 * Turns the command line into an Options value, or into a refusal that ends with the usage text.
 * The first argument picks the command, and a single loop then reads the rest, accepting an option
 * only for the commands it belongs to. The options that name a manifest format are not spelled out
 * here: they come from manifest_formats(), and the position of a format there is also its index in
 * Options::formats. Checks that need the whole line, such as an install without IDs, follow the
 * loop.
 */
#include "ctl/arguments.h"

#include <algorithm>

#include "ctl/browsers.h"

namespace tarnwick {

namespace {

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message) + "\n" + usage_text());
}

// Keeps the IDs in the order they were first given; a repeated one is dropped without an error.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
}

// The format whose option this is, or -1.
int format_of_option(std::string_view argument) {
  // The index returned is used on both manifest_formats() and Options::formats, so the two must
  // keep the same order and length.
  const auto formats = manifest_formats();
  const auto found = std::ranges::find_if(
      formats, [&](const ManifestFormat& format) { return format.option == argument; });
  return found == formats.end() ? -1 : static_cast<int>(found - formats.begin());
}

std::string padded(std::string text, std::size_t width) {
  // Text already at or over the width is left whole, never cut.
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace

// The entries must exist before parsing, because parse_arguments indexes formats without a bounds
// check.
Options no_options(Command command) {
  Options options;
  options.command = command;
  options.formats.resize(manifest_formats().size());
  return options;
}

std::string usage_text() {
  std::string install_ids;
  std::string uninstall_options;
  std::string option_lines;
  // One pass builds three pieces, so a format added to the table shows up in the install line, the
  // uninstall line and the explanations below them.
  for (const ManifestFormat& format : manifest_formats()) {
    const std::string option(format.option);
    install_ids += " [" + option + " ID]...";
    uninstall_options += " [" + option + "]";
    option_lines += "  " + padded(option + " ID", 15) + "an " + std::string(format.id_kind) +
                    " of " + browsers_reading(format) + ": " + std::string(format.id_rule) + "\n";
  }
  std::string also;
  for (const Browser& browser : browsers()) {
    if (!browser.also.empty()) {
      also += "  " + std::string(browser.name) + "'s registration serves " +
              std::string(browser.also) + " too\n";
    }
  }
  return "usage: tarnwick_nmh_ctl install" + install_ids + " [--machine]\n" +
         "       tarnwick_nmh_ctl repair [--machine] [--dry-run] [--quiet]\n" +
         "       tarnwick_nmh_ctl uninstall" + uninstall_options + " [--machine]\n" +
         "       tarnwick_nmh_ctl check [--json]\n" + "       tarnwick_nmh_ctl --version\n" +
         "  install        registers this copy of the host for the extensions given, and changes\n"
         "                 nothing for a browser that is given no ID\n"
         "  repair         makes every registration that exists right for this copy, with the\n"
         "                 extension IDs it already has: after the folder was moved, a manifest\n"
         "                 deleted, or an old key left in front of a good one\n"
         "  uninstall      removes the registration of the browsers named, or of all\n"
         "  check          shows how each browser finds and starts the host, and what is wrong\n" +
         option_lines +
         "  --machine      for every user of this computer (HKLM): needs an administrator\n"
         "                 prompt; without it, for the current user (HKCU)\n"
         "  --dry-run      repair: show each change it would make, and make none\n"
         "  --quiet        repair: print only what it could not repair\n" +
         also;
}

std::expected<Options, std::string> parse_arguments(std::span<const std::string> arguments) {
  if (arguments.empty()) {
    return refuse("tarnwick_nmh_ctl: say install, repair, uninstall or check");
  }
  const std::string& command = arguments.front();
  if (command == "help" || command == "--help" || command == "-h" || command == "/?") {
    // Whatever follows a help word is ignored. These default Options have the help command and an
    // empty formats list, so code that handles help must not index it.
    return Options{};
  }
  if (command == "--version") {
    if (arguments.size() > 1) {
      return refuse("tarnwick_nmh_ctl --version: unknown argument \"" + arguments[1] + "\"");
    }
    return no_options(Command::version);
  }
  Options options;
  if (command == "install") {
    options = no_options(Command::install);
  } else if (command == "repair") {
    options = no_options(Command::repair);
  } else if (command == "uninstall") {
    options = no_options(Command::uninstall);
  } else if (command == "check") {
    options = no_options(Command::check);
  } else {
    return refuse("tarnwick_nmh_ctl: unknown command \"" + command + "\"");
  }

  const std::string prefix = "tarnwick_nmh_ctl " + command + ": ";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // For repair and check the lookup is skipped, so a format option ends in the unknown-argument
    // refusal like any other stray word.
    const bool takes_formats =
        options.command == Command::install || options.command == Command::uninstall;
    const int format = takes_formats ? format_of_option(argument) : -1;
    if (format >= 0 && options.command == Command::install) {
      const ManifestFormat& rules = manifest_formats()[static_cast<std::size_t>(format)];
      // Checked before the increment below, which would otherwise read past the end.
      if (i + 1 == arguments.size()) return refuse(prefix + argument + " needs an ID after it");
      // Moves past the ID so that the loop does not read it as an option. The next argument is
      // taken whatever it looks like: in "install", a format option followed by --machine has
      // "--machine" tested as an ID.
      const std::string& id = arguments[++i];
      if (!rules.valid_id(id)) {
        return refuse(prefix + "\"" + id + "\" is not an " + std::string(rules.id_kind) + " of " +
                      browsers_reading(rules) + ": " + std::string(rules.id_rule));
      }
      add_once(options.formats[static_cast<std::size_t>(format)].ids, id);
    } else if (format >= 0) {
      // Reached only for uninstall, where the option stands alone and takes no ID. Naming it twice
      // changes nothing.
      options.formats[static_cast<std::size_t>(format)].chosen = true;
    } else if (options.command != Command::check && argument == "--machine") {
      options.machine = true;
    } else if (options.command == Command::check && argument == "--json") {
      options.json = true;
    } else if (options.command == Command::repair && argument == "--dry-run") {
      options.dry_run = true;
    } else if (options.command == Command::repair && argument == "--quiet") {
      options.quiet = true;
    } else {
      return refuse(prefix + "unknown argument \"" + argument + "\"");
    }
  }
  // Every format must be without IDs for the refusal; one ID for one format is enough. "install
  // --machine" alone therefore ends here.
  if (options.command == Command::install &&
      std::ranges::all_of(options.formats, [](const FormatOptions& f) { return f.ids.empty(); })) {
    std::string any;
    for (const ManifestFormat& format : manifest_formats()) {
      // The separator goes before each entry but the first, giving "A ID or B ID" for options A
      // and B.
      any += (any.empty() ? "" : " or ") + std::string(format.option) + " ID";
    }
    return refuse(prefix + "give at least one " + any);
  }
  // Naming no format means all of them, so "uninstall --machine" marks every entry. Later code can
  // go by chosen alone, without a special case for an empty choice.
  if (options.command == Command::uninstall &&
      std::ranges::none_of(options.formats, [](const FormatOptions& f) { return f.chosen; })) {
    for (FormatOptions& format : options.formats) format.chosen = true;
  }
  return options;
}

}  // namespace tarnwick
