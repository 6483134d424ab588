/*
 * Makes the registry and file changes of one command and turns what happened into text. The
 * writing methods report an error through failed and return false, so a caller can stop at the
 * first one. write_key looks for the highest missing key before it writes and records it in the
 * host's key; delete_key reads that record back before the key goes, and hands it to
 * remove_created_keys, which climbs from there.
 */
#include "ctl/registration_writer.h"

#include <algorithm>

#include "base/error_text.h"
#include "ctl/step.h"

namespace tarnwick {

namespace {

constexpr std::string_view SOFTWARE = "SOFTWARE";

// SOFTWARE\A, SOFTWARE\A\B, ... down to the key itself.
std::vector<std::string> key_chain(std::string_view key) {
  std::vector<std::string> chain;
  // The search starts past "SOFTWARE\", so the key must begin with it, and SOFTWARE itself is no
  // link and cannot be deleted. SOFTWARE\A\B gives SOFTWARE\A, then at npos the whole key.
  for (auto at = key.find('\\', SOFTWARE.size() + 1);; at = key.find('\\', at + 1)) {
    chain.emplace_back(key.substr(0, at));
    if (at == std::string_view::npos) break;
  }
  return chain;
}

}  // namespace

RegLocation install_location(RegRoot root, std::string_view vendor_key) {
  return {root, RegView::bits64, host_key(vendor_key)};
}

std::string registry_path(const RegLocation& location) {
  return where(location);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Only A to Z are folded, whatever the locale; the bytes of other UTF-8 letters must match
  // exactly.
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
  // From the top down, the first missing link is the highest key the write will make, since
  // nothing can exist below it. With SOFTWARE\A present and SOFTWARE\A\B missing, created names
  // the latter.
  for (const std::string& link : key_chain(location.key)) {
    const RegLocation above{location.root, location.view, link};
    auto exists = registry.key_exists(above);
    if (!exists) return failed("cannot read " + registry_path(above), exists.error());
    if (!*exists) {
      created = key_text(above);
      break;
    }
  }
  // The IDs are recorded in a key this makes or install made, and kept up to date where a
  // record is (the MSI's keys carry the package's).
  bool records_ids = !created.empty();
  for (std::string_view record_name : {CREATED_KEY_VALUE, IDS_RECORD_VALUE}) {
    if (records_ids) break;
    // Either value is enough, whatever its type or text.
    auto record = registry.read_value(location, record_name);
    if (!record) return failed("cannot read " + registry_path(location), record.error());
    records_ids = record->has_value();
  }
  const auto write = [&](std::string_view name, std::string_view value) {
    auto written = registry.write_string(location, name, value);
    return written ? true : failed("cannot write " + registry_path(location), written.error());
  };
  // The empty name is the key's default value. This write also makes the missing keys, so the
  // chain has to be examined before it.
  if (!write("", manifest)) return false;
  if (!created.empty() && !write(CREATED_KEY_VALUE, created)) return false;
  return !records_ids || write(IDS_RECORD_VALUE, ids_record(ids));
}

void RegistrationWriter::remove_created_keys(const RegLocation& location,
                                             std::string_view created) {
  // Only keys of this chain go, whatever the record says.
  const std::vector<std::string> chain = key_chain(location.key);
  // An empty record matches no link, and then nothing above the host's key is touched.
  const auto top = std::ranges::find_if(chain, [&](const std::string& link) {
    return equal_ignoring_case(key_text({location.root, location.view, link}), created);
  });
  if (top == chain.end()) return;
  // The last link is the host's key, already deleted, so the loop steps up before it looks. With
  // links A, A\B and A\B\C and top at A\B, only A\B is tried.
  for (auto link = chain.end() - 1; link != top;) {
    --link;
    const RegLocation above{location.root, location.view, *link};
    auto empty = system_.registry.key_is_empty(above);
    // The host's key is gone by now, so trouble here is a "Kept" line and leaves the status alone.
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
  // The record lies in the key itself, so it must be read before the deletion; a failed read
  // leaves the key in place.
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
  // A check that fails counts as a refusal too, with its error added below the message.
  if (may && *may) return false;
  outcome.err += "tarnwick_nmh_ctl " + std::string(command_) +
                 " --machine: administrator rights are needed to change HKLM, and nothing was "
                 "changed. From an administrator command prompt, run:\n  " +
                 std::string(again) + "\n";
  if (!may) outcome.err += "  (" + system_.describe(may.error()) + ")\n";
  outcome.status = 1;
  return true;
}

}  // namespace tarnwick
