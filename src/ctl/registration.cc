/*
 * Registers the native-messaging host with browsers and takes that registration back, one manifest
 * format at a time: a manifest file in the host's folder, and registry keys under the chosen scope
 * that point at it. Both commands build one RegistrationWriter, ask it about rights first, then
 * pass it through the per-format helpers, which gather their messages in its outcome. The manifest
 * file is shared by the per-user and machine-wide scopes while the keys are not, so removal looks
 * at the other scope before it deletes the file. A format that fails ends the loop, and what
 * earlier formats changed stays changed.
 */
#include "ctl/registration.h"

#include <algorithm>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/machine_files.h"
#include "ctl/manifest.h"
#include "ctl/paste_command.h"
#include "ctl/registration_writer.h"
#include "ctl/step.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// Names the scope opposite to `root`: a per-user run gets "for every user", a machine-wide run
// "for this user".
std::string other_scope_text(RegRoot root) {
  return root == RegRoot::current_user ? "for every user" : "for this user";
}

// `unknown` is kept apart from `unused` because only `unused` lets the manifest be deleted.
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
      // The search goes on after a failed read, since a later vendor key may still prove the use.
      // With several failures, `unread` names the last one.
      use = Use::unknown;
      continue;
    }
    // One match settles it, even after an earlier key could not be read. Case is ignored as
    // Windows paths do: C:\Nmh\a.json and c:\nmh\A.json count as the same file.
    if (*value && equal_ignoring_case((*value)->text, manifest)) return Use::used;
  }
  return use;
}

// Removes this scope's keys before the file, so a failure in between leaves an unreferenced
// manifest rather than a key that names a missing one. False ends the caller's loop; keeping the
// manifest for the other scope counts as success.
bool unregister_format(RegistrationWriter& writer, const ManifestFormat& format,
                       std::string_view folder) {
  for (std::string_view vendor : install_vendor_keys(format)) {
    const RegLocation location = install_location(writer.root(), vendor);
    auto exists = writer.system().registry.key_exists(location);
    if (!exists) return writer.failed("cannot read " + key_text(location), exists.error());
    // A key that is not there is passed over, so uninstall can be repeated after a partial run.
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

// Works in the opposite order to unregister_format: the manifest is written first, so that no key
// is made to point at a file that is not yet there.
bool register_format(RegistrationWriter& writer, const ManifestFormat& format,
                     std::string_view folder, std::string_view host,
                     const std::vector<std::string>& ids) {
  const std::string manifest = join_path(folder, manifest_file_name(format));
  // The text is made before anything is written, so IDs or a path that it cannot carry leave the
  // disk and the registry as they were.
  auto text = manifest_text(format, host, ids);
  if (!text) return writer.failed("cannot write " + in_quotes(manifest), text.error());
  if (!writer.write_file(manifest, *text)) return false;
  for (std::string_view vendor : install_vendor_keys(format)) {
    if (!writer.write_key(install_location(writer.root(), vendor), manifest, ids)) return false;
  }
  writer.outcome.out += "Registered " + std::string(HOST_NAME) + " for " +
                        browsers_reading(format) + " " + scope_text(writer.root()) + ": " +
                        in_quotes(manifest) + "\n";
  // Measured in UTF-16 units, as Windows counts path length, not in the UTF-8 bytes the string
  // holds. It only warns: the registration stands and the result is still true.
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
  // A key that cannot be read counts as not registered here, since this only decides whether to
  // print a hint.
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

// Rebuilds the command line from the parsed options, so the user can paste it into another prompt.
std::string again_command(const Options& options, std::string_view command,
                          std::string_view folder) {
  std::vector<std::string> arguments{std::string(command)};
  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The option is repeated for each ID: IDs a and b under --chrome give "--chrome a --chrome b".
    // `options.formats` is indexed in step with manifest_formats(), so both must keep the same
    // order.
    for (const std::string& id : options.formats[i].ids) {
      arguments.insert(arguments.end(), {std::string(formats[i].option), id});
    }
    // With every format chosen, no bare option is added; with only some chosen, each is named.
    const bool all = std::ranges::all_of(options.formats, &FormatOptions::chosen);
    if (options.formats[i].chosen && !all) arguments.emplace_back(formats[i].option);
  }
  if (options.machine) arguments.emplace_back("--machine");
  return ctl_command(folder, arguments);
}

}  // namespace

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
  // A reparse point, such as a symbolic link, is accepted as the host without looking at its
  // target.
  if (*kind != PathKind::file && *kind != PathKind::reparse_point) {
    writer.outcome.err += "tarnwick_nmh_ctl install: \"" + host +
                          "\" not found; keep tarnwick_nmh_ctl.exe beside tarnwick_nmh.exe\n";
    writer.outcome.status = 1;
    return writer.outcome;
  }
  // Asked before the first write, so a refusal leaves nothing half done.
  if (writer.rights_refused(again_command(options, "install", host_folder))) return writer.outcome;
  if (options.machine) {
    const auto refusal = machine_install_refusal(options, host_folder, system);
    if (refusal) return {1, "", *refusal};
  }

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
  // A "Kept" message also fills `out`, so this line appears only when no step reported anything
  // and none failed.
  if (writer.outcome.status == 0 && writer.outcome.out.empty()) {
    writer.outcome.out = "Nothing to remove " + scope_text(writer.root()) + "\n";
  }
  return writer.outcome;
}

}  // namespace tarnwick
