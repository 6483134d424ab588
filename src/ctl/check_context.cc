#include "ctl/check_context.h"

#include <algorithm>

namespace tarnwick {

namespace {

constexpr std::string_view ADMINISTRATOR = "from an administrator command prompt";

}  // namespace

Fix CheckContext::repair_fix(RegRoot root) const {
  std::string words;
  if (!has_host) {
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
  if (ids.empty()) {
    arguments.emplace_back(format.option);
    arguments.emplace_back("ID");
    std::string words = "run, with your " + std::string(format.id_kind) + " (" +
                        std::string(format.id_rule) + ") in place of ID";
    if (root == RegRoot::local_machine) words += ", " + std::string(ADMINISTRATOR);
    return in_words(words + ": " + commands.line(arguments));
  }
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
    if (format.valid_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

}  // namespace tarnwick
