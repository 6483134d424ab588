#include "ctl/registration.h"

#include <algorithm>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/machine_files.h"
#include "ctl/manifest.h"
#include "ctl/step.h"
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

std::string scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for this user (HKCU)" : "for every user (HKLM)";
}

std::string other_scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for every user" : "for this user";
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

enum class Use : std::uint8_t { unused, used, unknown };

struct Run {
  const System& system;
  RegRoot root;
  std::string_view command;  // "install" or "uninstall", for messages
  Outcome outcome;

  static Run for_options(const Options& options, const System& system, std::string_view command) {
    return Run{
        system, options.machine ? RegRoot::local_machine : RegRoot::current_user, command, {}};
  }

  Registry& registry() const { return system.registry; }
  FileSystem& files() const { return system.files; }

  bool failed(const std::string& what, const IoError& error) {
    outcome.err += "tarnwick_nmh_ctl " + std::string(command) + ": " + what + ": " +
                   system.describe(error) + "\n";
    outcome.status = 1;
    return false;
  }

  bool register_key(std::string_view vendor, std::string_view manifest) {
    const std::string key = host_key(vendor);
    std::string created;
    for (const std::string& link : key_chain(key)) {
      auto exists = registry().key_exists(location_of(root, link));
      if (!exists) {
        return failed("cannot read " + key_text(location_of(root, link)), exists.error());
      }
      if (!*exists) {
        created = key_text(location_of(root, link));
        break;
      }
    }
    const RegLocation location = location_of(root, key);
    if (auto written = registry().write_string(location, "", manifest); !written) {
      return failed("cannot write " + key_text(location), written.error());
    }
    if (!created.empty()) {
      if (auto written = registry().write_string(location, CREATED_KEY_VALUE, created); !written) {
        return failed("cannot write " + key_text(location), written.error());
      }
    }
    return true;
  }

  // Removes the keys above the host's that install made, while they are empty. Only keys of
  // this chain go, whatever the record says.
  void remove_created_keys(const std::string& key, std::string_view created) {
    const std::vector<std::string> chain = key_chain(key);
    const auto top = std::ranges::find_if(chain, [&](const std::string& link) {
      return equal_ignoring_case(key_text(location_of(root, link)), created);
    });
    if (top == chain.end()) return;
    for (auto link = chain.end() - 1; link != top;) {
      --link;
      const RegLocation above = location_of(root, *link);
      auto empty = registry().key_is_empty(above);
      if (!empty) {
        outcome.out += "Kept " + key_text(above) + ": it cannot be read (" +
                       system.describe(empty.error()) + ")\n";
        return;
      }
      if (!*empty) return;
      if (auto deleted = registry().delete_key(above); !deleted) {
        outcome.out += "Kept " + key_text(above) + ": it cannot be removed (" +
                       system.describe(deleted.error()) + ")\n";
        return;
      }
      outcome.out += "Removed " + key_text(above) + "\n";
    }
  }

  bool unregister_key(std::string_view vendor) {
    const std::string key = host_key(vendor);
    const RegLocation location = location_of(root, key);
    auto exists = registry().key_exists(location);
    if (!exists) return failed("cannot read " + key_text(location), exists.error());
    if (!*exists) return true;
    auto record = registry().read_value(location, CREATED_KEY_VALUE);
    if (!record) return failed("cannot read " + key_text(location), record.error());
    const std::string created =
        *record && (*record)->type == RegType::sz ? (*record)->text : std::string();
    if (auto deleted = registry().delete_key(location); !deleted) {
      return failed("cannot remove " + key_text(location), deleted.error());
    }
    outcome.out += "Removed " + key_text(location) + "\n";
    remove_created_keys(key, created);
    return true;
  }

  // Whether a registration of the other scope points at the manifest. A value that cannot be
  // read proves nothing either way.
  Use other_scope_use(const ManifestFormat& format, std::string_view manifest,
                      std::string& unread) {
    const RegRoot other =
        root == RegRoot::current_user ? RegRoot::local_machine : RegRoot::current_user;
    Use use = Use::unused;
    for (std::string_view vendor : install_vendor_keys(format)) {
      const RegLocation location = location_of(other, host_key(vendor));
      auto value = registry().read_value(location, "");
      if (!value) {
        unread = key_text(location) + " (" + system.describe(value.error()) + ")";
        use = Use::unknown;
        continue;
      }
      if (*value && equal_ignoring_case((*value)->text, manifest)) return Use::used;
    }
    return use;
  }

  bool unregister_format(const ManifestFormat& format, std::string_view folder) {
    for (std::string_view vendor : install_vendor_keys(format)) {
      if (!unregister_key(vendor)) return false;
    }
    const std::string manifest = join_path(folder, manifest_file_name(format));
    auto kind = files().kind(manifest);
    if (!kind) return failed("cannot look at " + in_quotes(manifest), kind.error());
    if (*kind == PathKind::missing) return true;
    std::string unread;
    switch (other_scope_use(format, manifest, unread)) {
      case Use::used:
        outcome.out += "Kept " + in_quotes(manifest) + ": the registration " +
                       other_scope_text(root) + " still uses it\n";
        return true;
      case Use::unknown:
        outcome.out += "Kept " + in_quotes(manifest) + ": whether the registration " +
                       other_scope_text(root) + " uses it is not known, since " + unread +
                       " cannot be read\n";
        return true;
      case Use::unused:
        break;
    }
    if (auto removed = files().remove(manifest); !removed) {
      return failed("cannot remove " + in_quotes(manifest), removed.error());
    }
    outcome.out += "Removed " + in_quotes(manifest) + "\n";
    return true;
  }

  bool register_format(const ManifestFormat& format, std::string_view folder, std::string_view host,
                       const std::vector<std::string>& ids) {
    const std::string manifest = join_path(folder, manifest_file_name(format));
    auto text = manifest_text(format, host, ids);
    if (!text) return failed("cannot write " + in_quotes(manifest), text.error());
    if (auto written = files().write(manifest, *text); !written) {
      return failed("cannot write " + in_quotes(manifest), written.error());
    }
    for (std::string_view vendor : install_vendor_keys(format)) {
      if (!register_key(vendor, manifest)) return false;
    }
    outcome.out += "Registered " + std::string(HOST_NAME) + " for " + browsers_reading(format) +
                   " " + scope_text(root) + ": " + in_quotes(manifest) + "\n";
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
  auto may = run.registry().may_write(RegRoot::local_machine);
  if (may && *may) return false;
  run.outcome.err += "tarnwick_nmh_ctl " + std::string(run.command) +
                     " --machine: administrator rights are needed to change HKLM; run it from an "
                     "administrator command prompt (nothing was changed)\n";
  if (!may) run.outcome.err += "  (" + run.system.describe(may.error()) + ")\n";
  run.outcome.status = 1;
  return true;
}

}  // namespace

Outcome install(const Options& options, std::string_view host_folder, const System& system) {
  Run run = Run::for_options(options, system, "install");
  const std::string host = join_path(host_folder, HOST_EXE_NAME);
  auto kind = system.files.kind(host);
  if (!kind) {
    (void)run.failed("cannot look at " + in_quotes(host), kind.error());
    return run.outcome;
  }
  if (*kind != PathKind::file && *kind != PathKind::reparse_point) {
    run.outcome.err += "tarnwick_nmh_ctl install: \"" + host +
                       "\" not found; keep tarnwick_nmh_ctl.exe beside tarnwick_nmh.exe\n";
    run.outcome.status = 1;
    return run.outcome;
  }
  if (rights_refused(run, options.machine)) return run.outcome;
  if (options.machine) {
    const auto refusal = machine_install_refusal(options, host_folder, system);
    if (refusal) return {1, "", *refusal};
  }

  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const std::vector<std::string>& ids = options.formats[i].ids;
    const bool done = ids.empty() ? run.unregister_format(formats[i], host_folder)
                                  : run.register_format(formats[i], host_folder, host, ids);
    if (!done) break;
  }
  return run.outcome;
}

Outcome uninstall(const Options& options, std::string_view host_folder, const System& system) {
  Run run = Run::for_options(options, system, "uninstall");
  if (rights_refused(run, options.machine)) return run.outcome;
  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (options.formats[i].chosen && !run.unregister_format(formats[i], host_folder)) break;
  }
  if (run.outcome.status == 0 && run.outcome.out.empty()) {
    run.outcome.out = "Nothing to remove " + scope_text(run.root) + "\n";
  }
  return run.outcome;
}

}  // namespace tarnwick
