#include "ctl/repair.h"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>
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

// What could not be read, as a line for the person: "cannot read KEY: ERROR".
struct Unread {
  std::string what;
  IoError error;
};
template <class T>
using Read = std::expected<T, Unread>;

// Every browser of a format reads the values of its keys alike; the first one's rules serve.
const Browser& reader_of(const ManifestFormat& format) {
  return *std::ranges::find_if(
      browsers(), [&](const Browser& browser) { return browser.manifest.name == format.name; });
}

// The manifest's path that the browser takes from a host key's default value; "" for none.
std::string manifest_named(const Browser& reader, const std::optional<RegValue>& value) {
  if (!value) return "";
  std::string path;
  if (value->type == RegType::sz) {
    path = value->text;
  } else if (value->type == RegType::expand_sz && reader.values.expands_expand_sz) {
    path = value->expanded;
  } else {
    return "";
  }
  return reader.values.slashes_are_backslashes ? with_backslashes(path) : path;
}

// The ID an entry of the allowed list lets in, when it names one extension by a valid ID.
std::optional<std::string> id_of_entry(const ManifestFormat& format, std::string_view entry) {
  if (format.entry_fault != nullptr && !format.entry_fault(entry).empty()) return std::nullopt;
  const std::string caller = format.caller_of_entry(entry);
  std::string_view id = caller;
  if (const auto scheme = id.find("://"); scheme != std::string_view::npos) {
    id.remove_prefix(scheme + 3);
    id = id.substr(0, id.find('/'));
  }
  if (!format.valid_id(id) || format.allowed_entry(id) != caller) return std::nullopt;
  return std::string(id);
}

void add_once(std::vector<std::string>& to, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (std::ranges::find(to, id) == to.end()) to.push_back(id);
  }
}

bool same_ids(std::vector<std::string> a, std::vector<std::string> b) {
  std::ranges::sort(a);
  std::ranges::sort(b);
  return a == b;
}

std::string allowed_text(const ManifestFormat& format, const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + format.allowed_entry(id);
  return text;
}

// -------------------------------------------------------------------------------------------
// What is there

// A manifest, as far as repair needs it.
struct ManifestFacts {
  std::string path;
  bool exists = false;
  std::string fault;  // why the browsers would not take it; "" when they would, or it is missing
  std::string host;   // the host it names, resolved against its folder, when it has no fault
  std::vector<std::string> ids;            // the IDs its allowed list lets in
  std::vector<std::string> other_entries;  // entries that let no single extension in
};

Read<ManifestFacts> read_manifest(const System& system, const ManifestFormat& format,
                                  const std::string& path) {
  ManifestFacts facts;
  facts.path = path;
  auto kind = system.files.kind(path);
  if (!kind) return std::unexpected(Unread{"cannot look at " + in_quotes(path), kind.error()});
  if (*kind == PathKind::missing) return facts;
  facts.exists = true;
  if (*kind == PathKind::folder) {
    facts.fault = "it is a folder";
    return facts;
  }
  auto text = system.files.read(path);
  if (!text) return std::unexpected(Unread{"cannot read " + in_quotes(path), text.error()});
  const Browser& reader = reader_of(format);
  auto document = format.parse(*text);
  if (!document) {
    facts.fault = "it is not valid JSON as " + std::string(reader.name) + " reads it";
    return facts;
  }
  if (const auto list = document->find(std::string(format.allowed_member));
      document->is_object() && list != document->end() && list->is_array()) {
    for (const JsonValue& entry : *list) {
      auto id = entry.is_string() ? id_of_entry(format, entry.get_ref<const std::string&>())
                                  : std::nullopt;
      if (id) {
        add_once(facts.ids, {*id});
      } else {
        facts.other_entries.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
      }
    }
  }
  auto fields = check_manifest_fields(format, *document, HOST_NAME);
  if (!fields) {
    facts.fault = fields.error().what;
    return facts;
  }
  const std::string written =
      reader.values.slashes_are_backslashes ? with_backslashes(fields->path) : fields->path;
  facts.host = is_absolute_path(written) ? written : join_path(parent_folder(path), written);
  return facts;
}

// Names this host and lets in exactly these IDs, in any order, and nothing else.
bool serves(const ManifestFacts& facts, std::string_view host,
            const std::vector<std::string>& ids) {
  return facts.exists && facts.fault.empty() && equal_ignoring_case(facts.host, host) &&
         facts.other_entries.empty() && same_ids(facts.ids, ids);
}

// One host key of our name that a browser of the format reads.
struct FoundKey {
  RegLocation location;
  bool install_writes = false;  // else a duplicate that the browsers read too
  bool exists = false;
  std::optional<RegValue> value;
  std::string manifest;  // the manifest's path the browser takes from it; "" for none
  std::vector<std::string> recorded_ids;
};

bool names(const FoundKey& key, std::string_view manifest) {
  return key.exists && equal_ignoring_case(key.manifest, manifest);
}

// The keys install writes in the root, then every other one that a browser of the format
// reads there: HKLM's 32-bit view.
std::vector<FoundKey> keys_of(const ManifestFormat& format, RegRoot root) {
  std::vector<FoundKey> keys;
  const auto add = [&](RegLocation location, bool install_writes) {
    // HKCU\SOFTWARE is one key in both views.
    if (root == RegRoot::current_user) location.view = RegView::bits64;
    const bool known = std::ranges::any_of(keys, [&](const FoundKey& key) {
      return key.location.view == location.view &&
             equal_ignoring_case(key.location.key, location.key);
    });
    if (known) return;
    FoundKey key;
    key.location = std::move(location);
    key.install_writes = install_writes;
    keys.push_back(std::move(key));
  };
  for (std::string_view vendor : install_vendor_keys(format)) {
    add(install_location(root, vendor), true);
  }
  for (const Browser& browser : browsers()) {
    if (browser.manifest.name != format.name) continue;
    for (const RegLocation& location : lookup_order(browser, true)) {
      if (location.root == root) add(location, false);
    }
  }
  return keys;
}

Read<std::vector<FoundKey>> read_keys(const System& system, const ManifestFormat& format,
                                      RegRoot root) {
  std::vector<FoundKey> keys = keys_of(format, root);
  for (FoundKey& key : keys) {
    const auto unread = [&](const IoError& error) {
      return std::unexpected(Unread{"cannot read " + registry_path(key.location), error});
    };
    auto exists = system.registry.key_exists(key.location);
    if (!exists) return unread(exists.error());
    key.exists = *exists;
    if (!key.exists) continue;
    auto value = system.registry.read_value(key.location, "");
    if (!value) return unread(value.error());
    key.value = *value;
    key.manifest = manifest_named(reader_of(format), key.value);
    auto record = system.registry.read_value(key.location, IDS_RECORD_VALUE);
    if (!record) return unread(record.error());
    if (*record && (*record)->type == RegType::sz) {
      key.recorded_ids = ids_of_record(format, (*record)->text);
    }
  }
  return keys;
}

bool registered(const std::vector<FoundKey>& keys) {
  return std::ranges::any_of(keys, &FoundKey::exists);
}

// -------------------------------------------------------------------------------------------
// What is to change

enum class Action : std::uint8_t { write_manifest, make_key, set_key, remove_key };

struct Change {
  Action action = Action::write_manifest;
  std::string manifest;          // the manifest written, or the one the key is to name
  std::string bytes;             // write_manifest: the file's contents
  RegLocation location;          // the key
  std::vector<std::string> ids;  // make_key, set_key: for install's record
  std::string line;              // what it changes and why, after the verb
  std::string note;              // remove_key: the line after the key's name
};

Change make_change(Action action, std::string line) {
  Change change;
  change.action = action;
  change.line = std::move(line);
  return change;
}

// "Wrote ..." once done, "Would write ..." in a dry run.
std::string change_line(const Change& change, bool done) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> VERBS{{
      {"Wrote", "Would write"},
      {"Made", "Would make"},
      {"Set", "Would set"},
      {"Removed", "Would remove"},
  }};
  const auto& [past, would] = VERBS[static_cast<std::size_t>(change.action)];
  return std::string(done ? past : would) + " " + change.line;
}

struct FormatPlan {
  const ManifestFormat* format = nullptr;
  bool registered = false;
  // A key names this copy's manifest, or a manifest that does not exist: a registration that
  // plainly wants this copy's repair.
  bool concerns_this_copy = false;
  std::vector<Change> changes;
  std::string failure;  // why it cannot be repaired, with what to do; "" when it can
};

// The IDs the registration is to allow, and where they were found.
struct FoundIds {
  std::vector<std::string> ids;
  std::string source;  // ", the IDs of ..." when not from the manifest beside the host
};

class Planner {
 public:
  Planner(const System& system, std::string_view folder)
      : system_(system), folder_(folder), host_(join_path(folder, HOST_EXE_NAME)) {}

  [[nodiscard]] const std::string& host() const { return host_; }

  FormatPlan plan(const ManifestFormat& format, RegRoot root) {
    FormatPlan out;
    out.format = &format;
    const auto failed = [&](const Unread& unread) {
      out.registered = true;
      out.failure =
          unread.what + ": " + system_.describe(unread.error) +
          ". Nothing of this registration was changed; run it again as the browser's "
          "user" +
          (root == RegRoot::local_machine ? ", from an administrator command prompt" : "");
      return out;
    };
    auto here = read_keys(system_, format, root);
    if (!here) return failed(here.error());
    out.registered = registered(*here);
    if (!out.registered) return out;
    auto other = read_keys(system_, format, other_root(root));
    if (!other) return failed(other.error());
    const std::string manifest = join_path(folder_, manifest_file_name(format));
    auto beside = read_manifest(system_, format, manifest);
    if (!beside) return failed(beside.error());
    out.concerns_this_copy = std::ranges::any_of(*here, [&](const FoundKey& key) {
      if (names(key, manifest)) return true;
      auto kind = key.manifest.empty() ? IoResult<PathKind>(PathKind::file)
                                       : system_.files.kind(key.manifest);
      return kind && *kind == PathKind::missing;
    });

    if (root == RegRoot::current_user && serves_this_copy(*other, *beside)) {
      for (const FoundKey& key : *here) {
        if (!key.exists || names(key, manifest)) continue;
        out.changes.push_back(removal(key, ", which named " + what_it_named(key) +
                                               ": the registration for every user (HKLM) "
                                               "serves this copy, and this key hid it"));
      }
      return out;
    }

    auto ids = find_ids(format, root, *here, *other, *beside);
    if (!ids) {
      out.failure = ids.error();
      return out;
    }
    if (!serves(*beside, host_, ids->ids)) {
      auto bytes = manifest_text(format, host_, ids->ids);
      if (!bytes) {
        out.failure =
            "cannot write " + in_quotes(manifest) + ": " + system_.describe(bytes.error());
        return out;
      }
      Change write = make_change(Action::write_manifest,
                                 in_quotes(manifest) + " (" + manifest_fault(*beside, format) +
                                     "): now for " + in_quotes(host_) + ", allowing " +
                                     allowed_text(format, ids->ids) + ids->source);
      write.manifest = manifest;
      write.bytes = std::move(*bytes);
      out.changes.push_back(std::move(write));
    }
    for (const FoundKey& key : *here) {
      if (key.install_writes && (!key.exists || !names(key, manifest))) {
        Change write = key.exists
                           ? make_change(Action::set_key, registry_path(key.location) + " to " +
                                                              in_quotes(manifest) + " (it named " +
                                                              what_it_named(key) + ")")
                           : make_change(Action::make_key, registry_path(key.location) +
                                                               ", naming " + in_quotes(manifest));
        write.manifest = manifest;
        write.location = key.location;
        write.ids = ids->ids;
        out.changes.push_back(std::move(write));
      } else if (key.exists && !names(key, manifest)) {
        out.changes.push_back(removal(key, ", which named " + what_it_named(key) +
                                               ": the browsers read it before " +
                                               registry_path(install_key_of(*here, key))));
      }
    }
    return out;
  }

 private:
  static Change removal(const FoundKey& key, std::string note) {
    Change removal = make_change(Action::remove_key, registry_path(key.location) + note);
    removal.location = key.location;
    removal.note = std::move(note);
    return removal;
  }

  static std::string what_it_named(const FoundKey& key) {
    if (!key.manifest.empty()) return in_quotes(key.manifest);
    if (!key.value) return "no manifest";
    return "no manifest: its default value is " + type_name(*key.value) + " " +
           in_quotes(key.value->text);
  }

  // The key install writes that a duplicate stands in front of: the same vendor's.
  static RegLocation install_key_of(const std::vector<FoundKey>& keys, const FoundKey& duplicate) {
    for (const FoundKey& key : keys) {
      if (key.install_writes && equal_ignoring_case(key.location.key, duplicate.location.key)) {
        return key.location;
      }
    }
    return keys.front().location;
  }

  std::string manifest_fault(const ManifestFacts& facts, const ManifestFormat& format) const {
    if (!facts.exists) return "it was missing";
    if (!facts.fault.empty()) return facts.fault;
    if (!equal_ignoring_case(facts.host, host_))
      return "it named the host " + in_quotes(facts.host);
    if (!facts.other_entries.empty()) {
      std::string entries;
      for (const std::string& entry : facts.other_entries) {
        entries += (entries.empty() ? "" : ", ") + in_quotes(entry);
      }
      return "it allowed " + entries + ", which no extension can be";
    }
    return "it allowed " + allowed_text(format, facts.ids);
  }

  // Every key of the other scope names this copy's manifest, which serves this host.
  bool serves_this_copy(const std::vector<FoundKey>& other, const ManifestFacts& beside) const {
    const bool all_name_it = std::ranges::all_of(
        other, [&](const FoundKey& key) { return !key.exists || names(key, beside.path); });
    const bool install_key = std::ranges::any_of(
        other, [&](const FoundKey& key) { return key.install_writes && key.exists; });
    return all_name_it && install_key && serves(beside, host_, beside.ids) && !beside.ids.empty();
  }

  // The IDs of the manifests the keys name, in their order; each manifest without one goes to
  // `looked`, each with some to `sources`.
  std::expected<std::vector<std::string>, std::string> ids_named(
      const ManifestFormat& format, const std::vector<FoundKey>& keys, const ManifestFacts& beside,
      std::vector<std::string>& looked, std::vector<std::string>& sources) {
    std::vector<std::string> ids;
    std::vector<std::string> seen;
    for (const FoundKey& key : keys) {
      if (key.manifest.empty() || std::ranges::any_of(seen, [&](const std::string& path) {
            return equal_ignoring_case(path, key.manifest);
          })) {
        continue;
      }
      seen.push_back(key.manifest);
      std::optional<ManifestFacts> facts;
      if (equal_ignoring_case(key.manifest, beside.path)) {
        facts = beside;
      } else if (auto read = read_manifest(system_, format, key.manifest)) {
        facts = std::move(*read);
      } else {
        return std::unexpected(read.error().what + ", which " + registry_path(key.location) +
                               " names: " + system_.describe(read.error().error));
      }
      if (!facts->ids.empty()) {
        add_once(ids, facts->ids);
        sources.push_back(in_quotes(facts->path));
      } else {
        looked.push_back(in_quotes(facts->path) + (facts->exists ? " holds none" : " is missing"));
      }
    }
    return ids;
  }

  std::expected<FoundIds, std::string> find_ids(const ManifestFormat& format, RegRoot root,
                                                const std::vector<FoundKey>& here,
                                                const std::vector<FoundKey>& other,
                                                const ManifestFacts& beside) {
    std::vector<std::string> looked;
    for (const std::vector<FoundKey>* keys : {&here, &other}) {
      std::vector<std::string> sources;
      auto ids = ids_named(format, *keys, beside, looked, sources);
      if (!ids) {
        return std::unexpected(ids.error() + ". Nothing was changed for " +
                               browsers_reading(format));
      }
      if (ids->empty()) continue;
      const bool beside_only = sources.size() == 1 && sources.front() == in_quotes(beside.path);
      std::string source;
      for (const std::string& path : sources) source += (source.empty() ? "" : " and ") + path;
      return FoundIds{*ids, beside_only ? "" : " (the IDs of " + source + ")"};
    }
    if (!beside.ids.empty()) return FoundIds{beside.ids, ""};
    if (const std::string none = in_quotes(beside.path) + " holds none";
        beside.exists && std::ranges::find(looked, none) == looked.end()) {
      looked.push_back(none);
    }
    for (const std::vector<FoundKey>* keys : {&here, &other}) {
      for (const FoundKey& key : *keys) {
        if (!key.recorded_ids.empty()) {
          return FoundIds{key.recorded_ids,
                          " (the IDs recorded in " + registry_path(key.location) + ")"};
        }
      }
    }
    std::string where;
    for (const std::string& path : looked) where += (where.empty() ? ": " : ", ") + path;
    std::vector<std::string> install{"install", std::string(format.option), "ID"};
    if (root == RegRoot::local_machine) install.emplace_back("--machine");
    return std::unexpected(
        "cannot repair the registration of " + browsers_reading(format) + " " + scope_text(root) +
        ": no " + std::string(format.id_kind) + " is to be found" + where +
        (where.empty() ? ": its keys" : ", and its keys") +
        " keep no record of one. Register it again with the " + std::string(format.id_kind) + " (" +
        std::string(format.id_rule) + "):\n  " + ctl_command(folder_, install));
  }

  const System& system_;
  std::string folder_;
  std::string host_;
};

// -------------------------------------------------------------------------------------------
// Making the changes

bool apply(RegistrationWriter& writer, const Change& change) {
  switch (change.action) {
    case Action::write_manifest:
      if (!writer.write_file(change.manifest, change.bytes)) return false;
      break;
    case Action::make_key:
    case Action::set_key:
      if (!writer.write_key(change.location, change.manifest, change.ids)) return false;
      break;
    case Action::remove_key:
      // It says what it removed, with the keys above that went with it.
      return writer.delete_key(change.location, change.note);
  }
  writer.outcome.out += writer.indent + change_line(change, true) + "\n";
  return true;
}

// The rule of install --machine: a registration for every user may name only files that
// nobody but the administrators can change. It is judged for the host and the manifests of
// every format the repair would change, before anything changes.
bool machine_place_refused(Outcome& outcome, const std::vector<FormatPlan>& plans,
                           std::string_view host_folder, const System& system) {
  std::vector<std::string> files{join_path(host_folder, HOST_EXE_NAME)};
  for (const FormatPlan& plan : plans) {
    if (!plan.changes.empty()) {
      files.push_back(join_path(host_folder, manifest_file_name(*plan.format)));
    }
  }
  auto refusal =
      machine_files_refusal("repair --machine", files, host_folder, "repair --machine", system);
  if (!refusal) return false;
  outcome.err += *refusal;
  outcome.status = 1;
  return true;
}

std::string heading(const ManifestFormat& format, RegRoot root) {
  return browsers_reading(format) + ", registered " + scope_text(root);
}

void fail(Outcome& outcome, const std::string& text) {
  outcome.err += "tarnwick_nmh_ctl repair: " + text + "\n";
  outcome.status = 1;
}

// After a repair for this user: a registration for every user that this copy should serve,
// or that names a manifest that is gone, and that needs repair too, which only an
// administrator may make.
void tell_machine_repair(Planner& planner, Outcome& outcome, std::string_view host_folder) {
  std::string needed;
  for (const ManifestFormat& format : manifest_formats()) {
    const FormatPlan plan = planner.plan(format, RegRoot::local_machine);
    if (!plan.concerns_this_copy || (plan.changes.empty() && plan.failure.empty())) continue;
    needed += "  " + heading(format, RegRoot::local_machine) + ":\n";
    for (const Change& change : plan.changes) needed += "    " + change_line(change, false) + "\n";
    if (!plan.failure.empty()) needed += "    " + plan.failure + "\n";
  }
  if (needed.empty()) return;
  fail(outcome,
       "the registration for every user needs repair too, which only an administrator "
       "may make:\n" +
           needed + "From an administrator command prompt, run:\n  " +
           ctl_command(host_folder, {"repair", "--machine"}));
}

// What to run when nothing is registered: install, with the IDs of the manifests beside the
// host where there are any, else with ID where each goes.
std::string install_hint(const System& system, std::string_view host_folder, RegRoot root) {
  std::vector<std::string> arguments{"install"};
  for (const ManifestFormat& format : manifest_formats()) {
    auto facts = read_manifest(system, format, join_path(host_folder, manifest_file_name(format)));
    for (const std::string& id : facts ? facts->ids : std::vector<std::string>{}) {
      arguments.insert(arguments.end(), {std::string(format.option), id});
    }
  }
  const bool known = arguments.size() > 1;
  if (!known) {
    for (const ManifestFormat& format : manifest_formats()) {
      arguments.insert(arguments.end(), {std::string(format.option), "ID"});
    }
  }
  if (root == RegRoot::local_machine) arguments.emplace_back("--machine");
  return std::string(known ? "" : ", with your extensions' IDs in place of ID") + ":\n  " +
         ctl_command(host_folder, arguments);
}

}  // namespace

Outcome repair(const Options& options, std::string_view host_folder, const System& system) {
  const RegRoot root = options.machine ? RegRoot::local_machine : RegRoot::current_user;
  RegistrationWriter writer(system, root, "repair");
  writer.indent = "  ";
  Outcome& outcome = writer.outcome;
  Planner planner(system, host_folder);

  auto kind = system.files.kind(planner.host());
  if (!kind || (*kind != PathKind::file && *kind != PathKind::reparse_point)) {
    fail(outcome,
         in_quotes(planner.host()) +
             (kind ? " does not exist" : " cannot be looked at: " + system.describe(kind.error())) +
             ", and nothing was changed: keep tarnwick_nmh_ctl.exe beside tarnwick_nmh.exe");
    return outcome;
  }

  std::vector<FormatPlan> plans;
  for (const ManifestFormat& format : manifest_formats()) {
    plans.push_back(planner.plan(format, root));
  }
  const bool changes_needed =
      std::ranges::any_of(plans, [](const FormatPlan& plan) { return !plan.changes.empty(); });
  std::vector<std::string> again{"repair"};
  if (options.machine) again.emplace_back("--machine");
  if (changes_needed && !options.dry_run &&
      (writer.rights_refused(ctl_command(host_folder, again)) ||
       (options.machine && machine_place_refused(outcome, plans, host_folder, system)))) {
    return outcome;
  }

  bool stopped = false;
  for (const FormatPlan& plan : plans) {
    if (!plan.registered) continue;
    if (!plan.failure.empty()) {
      fail(outcome, plan.failure);
      continue;
    }
    if (plan.changes.empty()) {
      outcome.out += heading(*plan.format, root) + ": right for this copy, nothing to change\n";
      continue;
    }
    if (stopped) continue;
    outcome.out += heading(*plan.format, root) + ":\n";
    for (const Change& change : plan.changes) {
      if (options.dry_run) {
        outcome.out += writer.indent + change_line(change, false) + "\n";
      } else if (!apply(writer, change)) {
        outcome.err +=
            "tarnwick_nmh_ctl repair: stopped there: the changes listed above were made, and "
            "nothing after them\n";
        stopped = true;
        break;
      }
    }
  }
  if (std::ranges::none_of(plans, &FormatPlan::registered)) {
    const bool other_registered = std::ranges::any_of(manifest_formats(), [&](const auto& format) {
      return planner.plan(format, other_root(root)).registered;
    });
    outcome.out += "Nothing is registered " + scope_text(root) + ", so there is nothing to repair";
    outcome.out +=
        other_registered
            ? " there: the browsers use the registration " + scope_text(other_root(root)) + "\n"
            : ". To register this copy" + install_hint(system, host_folder, root) + "\n";
  }
  if (options.dry_run && changes_needed) outcome.out += "Nothing was changed (--dry-run).\n";

  // What was changed must now be right: a second look finds nothing more to do.
  if (!options.dry_run && changes_needed && !stopped && outcome.status == 0) {
    for (const ManifestFormat& format : manifest_formats()) {
      const FormatPlan again_plan = planner.plan(format, root);
      for (const Change& change : again_plan.changes) {
        fail(outcome, "still to change after the repair: " + change_line(change, false));
      }
    }
  }
  if (root == RegRoot::current_user && !stopped) {
    tell_machine_repair(planner, outcome, host_folder);
  }
  if (options.quiet && outcome.status == 0) outcome.out.clear();
  return outcome;
}

}  // namespace tarnwick
