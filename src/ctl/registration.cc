#include "ctl/registration.h"

#include <algorithm>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/check.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

constexpr std::string_view SOFTWARE = "SOFTWARE";

// HKCU\SOFTWARE is one key for both views; under HKLM the 64-bit view is the one a 64-bit
// browser reads last and a 32-bit one too, after the 32-bit view.
RegLocation location_of(RegRoot root, std::string key) {
  return {root, RegView::bits64, std::move(key)};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string family_browsers(Family family) {
  return family == Family::chromium ? "Chrome, Edge and Chromium" : "Firefox";
}

std::string scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for this user (HKCU)" : "for every user (HKLM)";
}

// SOFTWARE\A, SOFTWARE\A\B, ... down to the key itself.
std::vector<std::string> key_chain(std::string_view key) {
  std::vector<std::string> chain;
  for (auto at = key.find('\\', SOFTWARE.size() + 1);; at = key.find('\\', at + 1)) {
    chain.emplace_back(key.substr(0, at));
    if (at == std::string_view::npos) break;
  }
  return chain;
}

struct Run {
  Registry& registry;
  FileSystem& files;
  RegRoot root;
  std::string_view command;  // "install" or "uninstall", for messages
  Outcome outcome;

  static Run for_options(const Options& options, Registry& registry, FileSystem& files,
                         std::string_view command) {
    return Run{registry,
               files,
               options.machine ? RegRoot::local_machine : RegRoot::current_user,
               command,
               {}};
  }

  bool failed(const std::string& what, const IoError& error) {
    outcome.err += "tarnwick_nmh_ctl " + std::string(command) + ": " + what + ": " +
                   describe_error(error) + "\n";
    outcome.status = 1;
    return false;
  }

  bool register_key(std::string_view vendor, std::string_view manifest) {
    const std::string key = host_key(vendor);
    std::string created;
    for (const std::string& link : key_chain(key)) {
      auto exists = registry.key_exists(location_of(root, link));
      if (!exists)
        return failed("cannot read " + key_text(location_of(root, link)), exists.error());
      if (!*exists) {
        created = key_text(location_of(root, link));
        break;
      }
    }
    const RegLocation location = location_of(root, key);
    if (auto written = registry.write_string(location, "", manifest); !written) {
      return failed("cannot write " + key_text(location), written.error());
    }
    if (!created.empty()) {
      if (auto written = registry.write_string(location, CREATED_KEY_VALUE, created); !written) {
        return failed("cannot write " + key_text(location), written.error());
      }
    }
    return true;
  }

  bool unregister_key(std::string_view vendor) {
    const std::string key = host_key(vendor);
    const RegLocation location = location_of(root, key);
    auto exists = registry.key_exists(location);
    if (!exists) return failed("cannot read " + key_text(location), exists.error());
    if (!*exists) return true;
    std::string created;
    if (auto record = registry.read_value(location, CREATED_KEY_VALUE);
        record && *record && (*record)->type == RegType::sz) {
      created = (*record)->text;
    }
    if (auto deleted = registry.delete_key(location); !deleted) {
      return failed("cannot remove " + key_text(location), deleted.error());
    }
    outcome.out += "Removed " + key_text(location) + "\n";
    // Only keys of this chain are removed, whatever the record says, and only while empty.
    const std::vector<std::string> chain = key_chain(key);
    const auto top = std::ranges::find_if(chain, [&](const std::string& link) {
      return equal_ignoring_case(key_text(location_of(root, link)), created);
    });
    if (top == chain.end()) return true;
    for (auto link = chain.end() - 1; link != top;) {
      --link;
      const RegLocation above = location_of(root, *link);
      auto empty = registry.key_is_empty(above);
      if (!empty || !*empty) break;
      if (!registry.delete_key(above)) break;
      outcome.out += "Removed " + key_text(above) + "\n";
    }
    return true;
  }

  // Another scope's registration may point at the same manifest: then the file stays.
  bool used_elsewhere(Family family, std::string_view manifest) {
    const RegRoot other =
        root == RegRoot::current_user ? RegRoot::local_machine : RegRoot::current_user;
    for (std::string_view vendor : install_vendor_keys(family)) {
      auto value = registry.read_value(location_of(other, host_key(vendor)), "");
      if (value && *value && equal_ignoring_case((*value)->text, manifest)) return true;
    }
    return false;
  }

  bool unregister_family(Family family, std::string_view folder) {
    for (std::string_view vendor : install_vendor_keys(family)) {
      if (!unregister_key(vendor)) return false;
    }
    const std::string manifest = join_path(folder, manifest_file_name(family));
    if (files.kind(manifest) == PathKind::missing) return true;
    if (used_elsewhere(family, manifest)) {
      outcome.out += "Kept \"" + manifest + "\": the registration " +
                     (root == RegRoot::current_user ? "for every user" : "for this user") +
                     " still uses it\n";
      return true;
    }
    if (auto removed = files.remove(manifest); !removed) {
      return failed("cannot remove \"" + manifest + "\"", removed.error());
    }
    outcome.out += "Removed \"" + manifest + "\"\n";
    return true;
  }

  bool register_family(Family family, std::string_view folder, std::string_view host,
                       const std::vector<std::string>& ids) {
    const std::string manifest = join_path(folder, manifest_file_name(family));
    if (auto written = files.write(manifest, manifest_text(family, host, ids)); !written) {
      return failed("cannot write \"" + manifest + "\"", written.error());
    }
    for (std::string_view vendor : install_vendor_keys(family)) {
      if (!register_key(vendor, manifest)) return false;
    }
    outcome.out += "Registered " + std::string(HOST_NAME) + " for " + family_browsers(family) +
                   " " + scope_text(root) + ": \"" + manifest + "\"\n";
    if (utf16_length(manifest) >= MAX_PATH_UNITS) {
      outcome.err +=
          "tarnwick_nmh_ctl install: warning: the manifest's path is 260 characters or "
          "longer; browsers open it only where Windows has long paths enabled\n";
    }
    return true;
  }
};

// Under HKLM nothing may change unless the whole run may.
bool rights_refused(Run& run, bool machine) {
  if (!machine) return false;
  auto may = run.registry.may_write(RegRoot::local_machine);
  if (may && *may) return false;
  run.outcome.err += "tarnwick_nmh_ctl " + std::string(run.command) +
                     " --machine: administrator rights are needed to change HKLM; run it from an "
                     "administrator command prompt (nothing was changed)\n";
  if (!may) run.outcome.err += "  (" + describe_error(may.error()) + ")\n";
  run.outcome.status = 1;
  return true;
}

}  // namespace

Outcome install(const Options& options, std::string_view host_folder, Registry& registry,
                FileSystem& files) {
  Run run = Run::for_options(options, registry, files, "install");
  const std::string host = join_path(host_folder, HOST_EXE_NAME);
  const PathKind kind = files.kind(host);
  if (kind != PathKind::file && kind != PathKind::reparse_point) {
    run.outcome.err += "tarnwick_nmh_ctl install: \"" + host +
                       "\" not found; keep tarnwick_nmh_ctl.exe beside tarnwick_nmh.exe\n";
    run.outcome.status = 1;
    return run.outcome;
  }
  if (rights_refused(run, options.machine)) return run.outcome;

  for (const Family family : {Family::chromium, Family::firefox}) {
    const auto& ids = family == Family::chromium ? options.chrome_ids : options.firefox_ids;
    const bool done = ids.empty() ? run.unregister_family(family, host_folder)
                                  : run.register_family(family, host_folder, host, ids);
    if (!done) break;
  }
  return run.outcome;
}

Outcome uninstall(const Options& options, std::string_view host_folder, Registry& registry,
                  FileSystem& files) {
  Run run = Run::for_options(options, registry, files, "uninstall");
  if (rights_refused(run, options.machine)) return run.outcome;
  for (const Family family : {Family::chromium, Family::firefox}) {
    const bool chosen = family == Family::chromium ? options.chrome : options.firefox;
    if (chosen && !run.unregister_family(family, host_folder)) break;
  }
  if (run.outcome.status == 0 && run.outcome.out.empty()) {
    run.outcome.out = "Nothing to remove " + scope_text(run.root) + "\n";
  }
  return run.outcome;
}

}  // namespace tarnwick
