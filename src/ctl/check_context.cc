/*
 * Builds the fixes that failed steps offer: a command to paste and the words that must come before
 * it. FixCommands ties each command to one folder, so a fix runs that copy of the program, while
 * CheckContext adds what the user has to do first, such as restoring the host or opening an
 * administrator prompt. The scope of a registration passes through unchanged, so one under HKLM
 * gets --machine and the administrator wording together.
 */
#include "ctl/check_context.h"

#include <algorithm>

#include "ctl/paste_command.h"

namespace tarnwick {

namespace {

constexpr std::string_view ADMINISTRATOR = "from an administrator command prompt";

}  // namespace

std::string FixCommands::line(const std::vector<std::string>& arguments) const {
  return ctl_command(folder_, arguments);
}

std::string FixCommands::repair(RegRoot root) const {
  if (root == RegRoot::local_machine) return line({"repair", "--machine"});
  return line({"repair"});
}

std::string FixCommands::check() const {
  return line({"check"});
}

std::string FixCommands::other(std::string_view program,
                               const std::vector<std::string>& arguments) {
  std::string line = paste_command(program, arguments);
  // A program found on PATH by a plain name reads as a person types it, without the quotes a
  // full path gets.
  const std::string quoted = "\"" + std::string(program) + "\"";
  const bool plain = std::ranges::all_of(program, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  // The quotes go only when the whole name is letters and digits: "setx" at the start of the line
  // becomes setx, while a name with a dot, space or backslash keeps them.
  if (plain && line.starts_with(quoted)) line.replace(0, quoted.size(), program);
  return line;
}

Fix CheckContext::repair_fix(RegRoot root) const {
  std::string words;
  if (!has_host) {
    // No colon yet, because the administrator phrase may still follow; the colon is added once,
    // after both parts. With the host present and a per-user scope the words stay empty.
    words = "put tarnwick_nmh.exe from the release package back beside tarnwick_nmh_ctl.exe in " +
            in_quotes(commands.folder()) + ", then run";
  }
  if (root == RegRoot::local_machine) {
    words += (words.empty() ? "" : ", ") + std::string(ADMINISTRATOR);
  }
  if (!words.empty()) words += ":";
  return Fix{words, commands.repair(root)};
}

Fix CheckContext::install_fix(const ManifestFormat& format, std::span<const std::string> ids,
                              RegRoot root) const {
  std::vector<std::string> arguments{"install"};
  if (root == RegRoot::local_machine) arguments.emplace_back("--machine");
  // Without IDs the line holds the literal word ID and would not work as pasted, so it is given as
  // words and not as the Fix's command.
  if (ids.empty()) {
    arguments.emplace_back(format.option);
    arguments.emplace_back("ID");
    std::string words = "run, with your " + std::string(format.id_kind) + " in place of ID";
    if (root == RegRoot::local_machine) words += ", " + std::string(ADMINISTRATOR);
    return in_words(words + ": " + commands.line(arguments));
  }
  // The option is repeated for each ID: X and Y under --chrome give install --chrome X --chrome Y.
  for (const std::string& id : ids) {
    arguments.emplace_back(format.option);
    arguments.push_back(id);
  }
  return Fix{root == RegRoot::local_machine ? std::string(ADMINISTRATOR) + ":" : "",
             commands.line(arguments)};
}

std::vector<std::string> ids_of_callers(const ManifestFormat& format,
                                        std::span<const std::string> callers) {
  std::vector<std::string> ids;
  for (const std::string& caller : callers) {
    std::string id = format.id_of_caller(caller);
    // Callers that name A, B, A give A, B: the search keeps the first of each, and an ID the
    // format rejects is dropped silently.
    if (format.valid_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

}  // namespace tarnwick
