// tarnwick_browser_facts FOLDER [FORMAT ID]...
// Writes into FOLDER what the build makes from the browser table: browsers.json for the
// Windows tests, registration.wxi for the MSI packages, and each format's manifest for the
// packages, naming tarnwick_nmh.exe beside it and letting in the IDs given for that format
// ("chromium ID" for each extension, "firefox ID" for each add-on).
// Built for the build machine: it runs while the build does.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/browser_facts.h"
#include "ctl/browsers.h"
#include "ctl/manifest.h"

namespace {

using tarnwick::ManifestFormat;

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) std::fprintf(stderr, "tarnwick_browser_facts: cannot write %s\n", path.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: tarnwick_browser_facts FOLDER [FORMAT ID]...\n");
    return 2;
  }
  const std::string folder(args.front());
  std::map<std::string_view, std::vector<std::string>> ids;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const ManifestFormat* format = nullptr;
    for (const ManifestFormat& candidate : tarnwick::manifest_formats()) {
      if (candidate.name == args[i]) format = &candidate;
    }
    if (format == nullptr || i + 1 == args.size()) {
      std::fprintf(stderr,
                   "tarnwick_browser_facts: %s is not a manifest format followed by an ID\n",
                   std::string(args[i]).c_str());
      return 2;
    }
    if (!format->valid_id(args[i + 1])) {
      std::fprintf(stderr, "tarnwick_browser_facts: \"%s\" is not an %s: %s\n",
                   std::string(args[i + 1]).c_str(), std::string(format->id_kind).c_str(),
                   std::string(format->id_rule).c_str());
      return 2;
    }
    ids[format->name].emplace_back(args[i + 1]);
  }

  bool written = write_file(folder + "/browsers.json", tarnwick::tests_view_json()) &&
                 write_file(folder + "/registration.wxi", tarnwick::msi_registration_wxi(ids));
  for (const ManifestFormat& format : tarnwick::manifest_formats()) {
    const auto text = tarnwick::manifest_text(format, tarnwick::HOST_EXE_NAME, ids[format.name]);
    if (!text) {
      std::fprintf(stderr, "tarnwick_browser_facts: %s\n",
                   std::string(text.error().message()).c_str());
      return 1;
    }
    written = written && write_file(folder + "/" + tarnwick::manifest_file_name(format), *text);
  }
  return written ? 0 : 1;
}
