#include "ctl/registration.h"

#include <algorithm>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/paste_command.h"
#include "ctl/registration_writer.h"
#include "ctl/report.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

constexpr std::string_view SOFTWARE = "SOFTWARE";

// SOFTWARE\A, SOFTWARE\A\B, ... down to the key itself.
std::vector<std::string> key_chain(std::string_view key) {
  std::vector<std::string> chain;
  for (auto at = key.find('\\', SOFTWARE.size() + 1);; at = key.find('\\', at + 1)) {
    chain.emplace_back(key.substr(0, at));
    if (at == std::string_view::npos) break;
  }
  return chain;
}

std::string other_scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for every user" : "for this user";
}

enum class Use : std::uint8_t { unused, used, unknown };

// Whether a registration of the other scope points at the manifest. A value that cannot be
// read proves nothing either way.
Use other_scope_use(RegistrationWriter& writer, const ManifestFormat& format,
                    std::string_view manifest, std::string& unread) {
  Use use = Use::unused;
  for (std::string_view vendor : install_vendor_keys(format)) {
    const RegLocation location = install_location(other_root(writer.root()), vendor);
    auto value = writer.system().registry.read_value(location, "");
    if (!value) {
      unread = key_text(location) + " (" + writer.system().describe(value.error()) + ")";
      use = Use::unknown;
      continue;
    }
    if (*value && equal_ignoring_case((*value)->text, manifest)) return Use::used;
  }
  return use;
}

bool unregister_format(RegistrationWriter& writer, const ManifestFormat& format,
                       std::string_view folder) {
  for (std::string_view vendor : install_vendor_keys(format)) {
    const RegLocation location = install_location(writer.root(), vendor);
    auto exists = writer.system().registry.key_exists(location);
    if (!exists) return writer.failed("cannot read " + key_text(location), exists.error());
    if (*exists && !writer.delete_key(location)) return false;
  }
  const std::string manifest = join_path(folder, manifest_file_name(format));
  auto kind = writer.system().files.kind(manifest);
  if (!kind) return writer.failed("cannot look at " + in_quotes(manifest), kind.error());
  if (*kind == PathKind::missing) return true;
  std::string unread;
  switch (other_scope_use(writer, format, manifest, unread)) {
    case Use::used:
      writer.outcome.out += "Kept " + in_quotes(manifest) + ": the registration " +
                            other_scope_text(writer.root()) + " still uses it\n";
      return true;
    case Use::unknown:
      writer.outcome.out += "Kept " + in_quotes(manifest) + ": whether the registration " +
                            other_scope_text(writer.root()) + " uses it is not known, since " +
                            unread + " cannot be read\n";
      return true;
    case Use::unused:
      break;
  }
  if (auto removed = writer.system().files.remove(manifest); !removed) {
    return writer.failed("cannot remove " + in_quotes(manifest), removed.error());
  }
  writer.outcome.out += "Removed " + in_quotes(manifest) + "\n";
  return true;
}

bool register_format(RegistrationWriter& writer, const ManifestFormat& format,
                     std::string_view folder, std::string_view host,
                     const std::vector<std::string>& ids) {
  const std::string manifest = join_path(folder, manifest_file_name(format));
  auto text = manifest_text(format, host, ids);
  if (!text) return writer.failed("cannot write " + in_quotes(manifest), text.error());
  if (!writer.write_file(manifest, *text)) return false;
  for (std::string_view vendor : install_vendor_keys(format)) {
    if (!writer.write_key(install_location(writer.root(), vendor), manifest, ids)) return false;
  }
  writer.outcome.out += "Registered " + std::string(HOST_NAME) + " for " +
                        browsers_reading(format) + " " + scope_text(writer.root()) + ": " +
                        in_quotes(manifest) + "\n";
  if (utf16_length(manifest) >= MAX_PATH_UNITS) {
    writer.outcome.err +=
        "tarnwick_nmh_ctl install: warning: the manifest's path is 260 characters or "
        "longer; browsers open it only where Windows has long paths enabled\n";
  }
  return true;
}

// Install changes only the formats it is given IDs for, and says so of a registration it
// leaves.
void tell_left_as_it_is(RegistrationWriter& writer, const ManifestFormat& format,
                        std::string_view folder) {
  const bool registered = std::ranges::any_of(install_vendor_keys(format), [&](auto vendor) {
    auto exists = writer.system().registry.key_exists(install_location(writer.root(), vendor));
    return exists && *exists;
  });
  if (!registered) return;
  std::vector<std::string> uninstall{"uninstall", std::string(format.option)};
  if (writer.root() == RegRoot::local_machine) uninstall.emplace_back("--machine");
  writer.outcome.out += "Left the registration of " + browsers_reading(format) + " " +
                        scope_text(writer.root()) + " as it is (no " + std::string(format.option) +
                        " ID given); to remove it: " + ctl_command(folder, uninstall) + "\n";
}

RegRoot root_of(const Options& options) {
  return options.machine ? RegRoot::local_machine : RegRoot::current_user;
}

std::string again_command(const Options& options, std::string_view command,
                          std::string_view folder) {
  std::vector<std::string> arguments{std::string(command)};
  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    for (const std::string& id : options.formats[i].ids) {
      arguments.insert(arguments.end(), {std::string(formats[i].option), id});
    }
    const bool all = std::ranges::all_of(options.formats, &FormatOptions::chosen);
    if (options.formats[i].chosen && !all) arguments.emplace_back(formats[i].option);
  }
  if (options.machine) arguments.emplace_back("--machine");
  return ctl_command(folder, arguments);
}

}  // namespace

// -------------------------------------------------------------------------------------------
// The shared writes

RegLocation install_location(RegRoot root, std::string_view vendor_key) {
  return {root, RegView::bits64, host_key(vendor_key)};
}

std::string registry_path(const RegLocation& location) {
  if (location.root != RegRoot::local_machine || location.view != RegView::bits32) {
    return key_text(location);
  }
  const std::string_view key = location.key;
  const auto rest = key.find('\\');
  return std::string(root_name(location.root)) + "\\" + std::string(key.substr(0, rest)) +
         "\\WOW6432Node" + (rest == std::string_view::npos ? "" : std::string(key.substr(rest)));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

RegRoot other_root(RegRoot root) {
  return root == RegRoot::current_user ? RegRoot::local_machine : RegRoot::current_user;
}

std::string scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for this user (HKCU)" : "for every user (HKLM)";
}

std::string ids_record(std::span<const std::string> ids) {
  std::string record;
  for (const std::string& id : ids) record += (record.empty() ? "" : " ") + id;
  return record;
}

std::vector<std::string> ids_of_record(const ManifestFormat& format, std::string_view record) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= record.size()) {
    const auto end = std::min(record.find(' ', start), record.size());
    const std::string id(record.substr(start, end - start));
    if (format.valid_id(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

bool RegistrationWriter::failed(const std::string& what, const IoError& error) {
  outcome.err += "tarnwick_nmh_ctl " + std::string(command_) + ": " + what + ": " +
                 system_.describe(error) + "\n";
  outcome.status = 1;
  return false;
}

bool RegistrationWriter::write_key(const RegLocation& location, std::string_view manifest,
                                   std::span<const std::string> ids) {
  Registry& registry = system_.registry;
  std::string created;
  for (const std::string& link : key_chain(location.key)) {
    const RegLocation above{location.root, location.view, link};
    auto exists = registry.key_exists(above);
    if (!exists) return failed("cannot read " + registry_path(above), exists.error());
    if (!*exists) {
      created = key_text(above);
      break;
    }
  }
  bool made_by_install = !created.empty();
  if (!made_by_install) {
    auto record = registry.read_value(location, CREATED_KEY_VALUE);
    if (!record) return failed("cannot read " + registry_path(location), record.error());
    made_by_install = record->has_value();
  }
  const auto write = [&](std::string_view name, std::string_view value) {
    auto written = registry.write_string(location, name, value);
    return written ? true : failed("cannot write " + registry_path(location), written.error());
  };
  if (!write("", manifest)) return false;
  if (!created.empty() && !write(CREATED_KEY_VALUE, created)) return false;
  return !made_by_install || write(IDS_RECORD_VALUE, ids_record(ids));
}

void RegistrationWriter::remove_created_keys(const RegLocation& location,
                                             std::string_view created) {
  // Only keys of this chain go, whatever the record says.
  const std::vector<std::string> chain = key_chain(location.key);
  const auto top = std::ranges::find_if(chain, [&](const std::string& link) {
    return equal_ignoring_case(key_text({location.root, location.view, link}), created);
  });
  if (top == chain.end()) return;
  for (auto link = chain.end() - 1; link != top;) {
    --link;
    const RegLocation above{location.root, location.view, *link};
    auto empty = system_.registry.key_is_empty(above);
    if (!empty) {
      outcome.out += indent + "Kept " + registry_path(above) + ": it cannot be read (" +
                     system_.describe(empty.error()) + ")\n";
      return;
    }
    if (!*empty) return;
    if (auto deleted = system_.registry.delete_key(above); !deleted) {
      outcome.out += indent + "Kept " + registry_path(above) + ": it cannot be removed (" +
                     system_.describe(deleted.error()) + ")\n";
      return;
    }
    outcome.out += indent + "Removed " + registry_path(above) + "\n";
  }
}

bool RegistrationWriter::delete_key(const RegLocation& location, std::string_view why) {
  auto record = system_.registry.read_value(location, CREATED_KEY_VALUE);
  if (!record) return failed("cannot read " + registry_path(location), record.error());
  const std::string created =
      *record && (*record)->type == RegType::sz ? (*record)->text : std::string();
  if (auto deleted = system_.registry.delete_key(location); !deleted) {
    return failed("cannot remove " + registry_path(location), deleted.error());
  }
  outcome.out += indent + "Removed " + registry_path(location) + std::string(why) + "\n";
  remove_created_keys(location, created);
  return true;
}

bool RegistrationWriter::write_file(const std::string& path, std::string_view bytes) {
  auto written = system_.files.write(path, bytes);
  return written ? true : failed("cannot write " + in_quotes(path), written.error());
}

bool RegistrationWriter::rights_refused(std::string_view again) {
  if (root_ != RegRoot::local_machine) return false;
  auto may = system_.registry.may_write(RegRoot::local_machine);
  if (may && *may) return false;
  outcome.err += "tarnwick_nmh_ctl " + std::string(command_) +
                 " --machine: administrator rights are needed to change HKLM, and nothing was "
                 "changed. From an administrator command prompt, run:\n  " +
                 std::string(again) + "\n";
  if (!may) outcome.err += "  (" + system_.describe(may.error()) + ")\n";
  outcome.status = 1;
  return true;
}

// -------------------------------------------------------------------------------------------
// The commands

Outcome install(const Options& options, std::string_view host_folder, const System& system) {
  RegistrationWriter writer(system, root_of(options), "install");
  const std::string host = join_path(host_folder, HOST_EXE_NAME);
  auto kind = system.files.kind(host);
  if (!kind) {
    (void)writer.failed("cannot look at " + in_quotes(host), kind.error());
    return writer.outcome;
  }
  if (*kind != PathKind::file && *kind != PathKind::reparse_point) {
    writer.outcome.err += "tarnwick_nmh_ctl install: \"" + host +
                          "\" not found; keep tarnwick_nmh_ctl.exe beside tarnwick_nmh.exe\n";
    writer.outcome.status = 1;
    return writer.outcome;
  }
  if (writer.rights_refused(again_command(options, "install", host_folder))) return writer.outcome;

  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const std::vector<std::string>& ids = options.formats[i].ids;
    if (ids.empty()) {
      tell_left_as_it_is(writer, formats[i], host_folder);
    } else if (!register_format(writer, formats[i], host_folder, host, ids)) {
      break;
    }
  }
  return writer.outcome;
}

Outcome uninstall(const Options& options, std::string_view host_folder, const System& system) {
  RegistrationWriter writer(system, root_of(options), "uninstall");
  if (writer.rights_refused(again_command(options, "uninstall", host_folder))) {
    return writer.outcome;
  }
  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (options.formats[i].chosen && !unregister_format(writer, formats[i], host_folder)) break;
  }
  if (writer.outcome.status == 0 && writer.outcome.out.empty()) {
    writer.outcome.out = "Nothing to remove " + scope_text(writer.root()) + "\n";
  }
  return writer.outcome;
}

}  // namespace tarnwick
