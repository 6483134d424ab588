/*
 * Decides whether an account outside the trusted ones could replace what every user's browser
 * would start, and words the refusal. machine_install_refusal lists the host and the manifests to
 * be written, and machine_files_refusal hands them to judge_machine_files, which reads the owner
 * and access list of those files and of the folders above them. untrusted_access turns a reading
 * into findings, and finding_text turns a finding into a sentence. A reading that fails also
 * refuses, save that a file not yet there is judged by its folder.
 */
#include "ctl/machine_files.h"

#include <algorithm>
#include <map>

#include "ctl/browsers.h"
#include "ctl/manifest.h"
#include "ctl/step.h"
#include "ctl/windows_path.h"
#include "resources/version.h"

namespace tarnwick {

namespace {

using namespace access_right;

// CREATOR OWNER and CREATOR GROUP stand for whoever makes a file; no token holds them.
constexpr std::string_view CREATOR_OWNER_SID = "S-1-3-0";
constexpr std::string_view CREATOR_GROUP_SID = "S-1-3-1";
// OWNER RIGHTS: what the owner may do.
constexpr std::string_view OWNER_RIGHTS_SID = "S-1-3-4";

constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t FILE_ALL_ACCESS = 0x1f01ff;
// Holds WRITE_DATA and APPEND_DATA but not DELETE, DELETE_CHILD, WRITE_DAC or WRITE_OWNER, so a
// generic write counts on a file and its folder but not on the folders above.
constexpr std::uint32_t FILE_GENERIC_WRITE = 0x120116;

// A generic right counts as the file rights it stands for.
std::uint32_t file_rights(std::uint32_t mask) {
  // Widening comes before the final mask, which strips the generic bits: 0x40000000 becomes
  // 0x40120116 and leaves as 0x120116. Masked first, a generic right would count as none.
  if ((mask & GENERIC_ALL) != 0) mask |= FILE_ALL_ACCESS;
  if ((mask & GENERIC_WRITE) != 0) mask |= FILE_GENERIC_WRITE;
  return mask & FILE_ALL_ACCESS;
}

// The rights that let someone replace what a browser starts: on a file, changing it; on its
// folder, also putting files beside it (a DLL the host would load) or removing it; on a folder
// above, only moving it, which anyone may otherwise do with a folder they made there.
std::uint32_t counted_rights(Placement placement) {
  switch (placement) {
    case Placement::registered_file:
      return WRITE_DATA | APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
    case Placement::file_folder:
      return WRITE_DATA | APPEND_DATA | DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
    case Placement::folder_above:
      break;
  }
  return DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
}

bool is_trusted(std::string_view sid, std::span<const std::string> trusted) {
  return sid == ADMINISTRATORS_SID || sid == SYSTEM_SID || sid == TRUSTED_INSTALLER_SID ||
         std::ranges::find(trusted, sid) != trusted.end();
}

// What the access check gives a token that holds `sid` through that SID's own allow entries:
// in the list's order, each allow adds what no deny of the SID or of Everyone took before it.
std::uint32_t granted_to(std::string_view sid, const std::vector<AccessEntry>& entries) {
  std::uint32_t granted = 0;
  std::uint32_t denied = 0;
  for (const AccessEntry& entry : entries) {
    const std::uint32_t rights = file_rights(entry.mask);
    // The earlier entry wins each right. A deny of 0x2 before an allow of 0x6 leaves 0x4 granted;
    // after it, the deny takes nothing and 0x6 stays. A deny for another group is passed over,
    // since a holder of `sid` need not belong to it.
    if (entry.kind == AccessEntry::Kind::deny && (entry.sid == sid || entry.sid == EVERYONE_SID)) {
      denied |= rights & ~granted;
    } else if (entry.kind == AccessEntry::Kind::allow && entry.sid == sid) {
      granted |= rights & ~denied;
    }
  }
  return granted;
}

// "C:\" or "\\server\share\": the part of the path no folder is above; "" when it has none.
std::size_t root_length(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') return 3;
  if (!path.starts_with("\\\\")) return 0;
  const auto server_end = path.find('\\', 2);
  if (server_end == std::string_view::npos) return path.size();
  const auto share_end = path.find('\\', server_end + 1);
  return share_end == std::string_view::npos ? path.size() : share_end + 1;
}

// A path as its root and the names below it. `names` holds no empty name, "." or "..", so dropping
// names from its end walks up the folders.
struct SplitPath {
  std::string root;  // with its closing backslash
  std::vector<std::string> names;
};

// The path with "." and ".." taken out, as the system resolves them.
SplitPath split_path(std::string_view path) {
  const std::string backslashed = with_backslashes(path);
  const std::string_view text = backslashed;
  SplitPath split{std::string(text.substr(0, root_length(text))), {}};
  // A share given as \\server\share gets the backslash it lacks. The root is then one longer than
  // the text, and the loop below does not run.
  if (!split.root.empty() && split.root.back() != '\\') split.root.push_back('\\');
  // `at` may equal the size, which gives one last empty name that is dropped; the step past it
  // ends the loop. C:\a\.\b\..\f leaves the names a and f.
  for (std::size_t at = split.root.size(); at <= text.size();) {
    const auto end = std::min(text.find('\\', at), text.size());
    const std::string_view name = text.substr(at, end - at);
    if (name == "..") {
      if (!split.names.empty()) split.names.pop_back();
    } else if (!name.empty() && name != ".") {
      split.names.emplace_back(name);
    }
    at = end + 1;
  }
  return split;
}

std::string joined(const SplitPath& split, std::size_t count) {
  std::string path = split.root;
  for (std::size_t i = 0; i < count; ++i) path = join_path(path, split.names[i]);
  return path;
}

// A file install is about to make: it takes over the entries its folder passes to new files,
// CREATOR OWNER's as the creator's, who is the administrator running the command.
ObjectSecurity new_file_security(const ObjectSecurity& folder) {
  // The list is present but empty, which grants nobody anything; a missing list would count in
  // untrusted_access as open to everyone.
  ObjectSecurity file{std::string(ADMINISTRATORS_SID), std::vector<AccessEntry>{}};
  if (!folder.dacl) return file;
  for (const AccessEntry& entry : *folder.dacl) {
    // Passing over CREATOR OWNER loses no finding, because its rights would go to a trusted
    // administrator. The other entries keep their order, on which granted_to depends.
    if (!entry.passes_to_files || entry.sid == CREATOR_OWNER_SID) continue;
    AccessEntry taken = entry;
    // An inherit-only entry skips the folder but applies to the file made in it; with the flag
    // still set, untrusted_access would skip it here too.
    taken.inherit_only = false;
    file.dacl->push_back(std::move(taken));
  }
  return file;
}

std::string account_text(const System& system, const std::string& sid) {
  const std::string name = system.security.account_name(sid);
  return name.empty() ? sid : name + " (" + sid + ")";
}

std::string joined_words(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  }
  return text;
}

}  // namespace

// First gathers the entries that act on the object itself, then works out each untrusted SID's
// rights over that whole list. An untrusted owner is reported even when no entry grants it a
// counted right.
std::vector<UntrustedAccess> untrusted_access(const ObjectSecurity& security, Placement placement,
                                              std::span<const std::string> trusted) {
  // No access list lets everyone do everything.
  std::vector<AccessEntry> entries;
  if (!security.dacl)
    entries.push_back(
        {AccessEntry::Kind::allow, false, false, FILE_ALL_ACCESS, std::string(EVERYONE_SID)});
  for (const AccessEntry& entry : security.dacl.value_or(std::vector<AccessEntry>{})) {
    if (entry.inherit_only || entry.sid == CREATOR_OWNER_SID || entry.sid == CREATOR_GROUP_SID) {
      continue;
    }
    entries.push_back(entry);
    // The owner's SID goes in before any rights are added up, so a trusted owner is passed over,
    // and another owner's entries here are summed with those under its own SID.
    if (entry.sid == OWNER_RIGHTS_SID) entries.back().sid = security.owner;
  }

  std::vector<UntrustedAccess> found;
  if (!security.owner.empty() && !is_trusted(security.owner, trusted)) {
    found.push_back({security.owner, 0, true});
  }
  for (const AccessEntry& entry : entries) {
    if (entry.kind != AccessEntry::Kind::allow || is_trusted(entry.sid, trusted)) continue;
    const auto known = std::ranges::find(found, entry.sid, &UntrustedAccess::sid);
    // Rights of 0 mark an owner whose entries have given nothing yet. Any other known SID is done,
    // because granted_to went through the whole list for it the first time.
    if (known != found.end() && known->rights != 0) continue;
    const std::uint32_t rights = granted_to(entry.sid, entries) & counted_rights(placement);
    if (rights == 0) continue;
    if (known != found.end()) {
      known->rights = rights;
    } else {
      found.push_back({entry.sid, rights, false});
    }
  }
  return found;
}

std::vector<std::string> folders_above(std::string_view path) {
  const SplitPath split = split_path(path);
  std::vector<std::string> folders;
  // Starting one short of all the names leaves out the path's own last name and puts the nearest
  // folder first, which judge_machine_files relies on. A bare root gives an empty list.
  for (std::size_t count = split.names.size(); count-- > 0;) {
    folders.push_back(joined(split, count));
  }
  return folders;
}

MachineFilesTrust judge_machine_files(const System& system, std::span<const std::string> files) {
  MachineFilesTrust trust;
  std::vector<std::string> trusted;
  // A failed lookup is noted as unread, which alone leads to a refusal. One that succeeds without
  // an account adds nobody to the trusted.
  if (auto administrator = system.security.administrator(); !administrator) {
    trust.unread.push_back({"the account this program runs as", administrator.error()});
  } else if (*administrator) {
    trusted.push_back(**administrator);
  }

  // Each object once, as the strongest of what it is to the registration: a folder that holds
  // one file and lies above another is judged as the file's folder.
  struct Object {
    std::string path;
    Placement placement;
  };
  std::vector<Object> objects;
  const auto add = [&](std::string path, Placement placement) {
    const auto same = std::ranges::find_if(objects, [&](const Object& object) {
      // Windows file names ignore case by default, so C:\Tools and c:\tools count as one object.
      return ascii_lower(object.path) == ascii_lower(path);
    });
    if (same == objects.end()) {
      objects.push_back({std::move(path), placement});
    } else {
      // min picks the strongest role only while Placement lists its values from strongest to
      // weakest. With the files C:\a\x and C:\a\b\y, the folder C:\a holds one and lies above the
      // other, and stays file_folder.
      same->placement = std::min(same->placement, placement);
    }
  };
  for (const std::string& file : files) {
    const SplitPath split = split_path(file);
    add(joined(split, split.names.size()), Placement::registered_file);
  }
  for (const std::string& file : files) {
    const std::vector<std::string> folders = folders_above(file);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      add(folders[i], i == 0 ? Placement::file_folder : Placement::folder_above);
    }
  }

  // Each path is read once, so a missing file and its folder are judged by the same reading. A
  // std::map keeps references to its elements valid when others are added, so `read` may be called
  // again while an earlier result is in use.
  std::map<std::string, IoResult<ObjectSecurity>> reads;
  const auto read = [&](const std::string& path) -> const IoResult<ObjectSecurity>& {
    const std::string key = ascii_lower(path);
    auto found = reads.find(key);
    if (found == reads.end()) found = reads.emplace(key, system.security.read(path)).first;
    return found->second;
  };
  for (const Object& object : objects) {
    const IoResult<ObjectSecurity>& security = read(object.path);
    std::optional<ObjectSecurity> judged;
    if (security) {
      judged = *security;
    } else if (object.placement == Placement::registered_file &&
               security.error().kind() == ErrorKind::NotFound) {
      // Its folder's own read is reported with the folder.
      const std::vector<std::string> folders = folders_above(object.path);
      // front() needs a path with at least one name below its root. When the folder cannot be
      // read, `judged` stays empty and the file is skipped.
      if (const auto& folder = read(folders.front()); folder) judged = new_file_security(*folder);
    } else {
      // A folder that does not exist ends here too: only a registered file may be missing.
      trust.unread.push_back({in_quotes(object.path), security.error()});
    }
    if (!judged) continue;
    for (UntrustedAccess& access : untrusted_access(*judged, object.placement, trusted)) {
      // Braces are evaluated from left to right, so account_text reads access.sid before `access`
      // is moved away; the order of AccessFinding's fields matters here.
      trust.findings.push_back(
          {object.path, object.placement, account_text(system, access.sid), std::move(access)});
    }
  }
  return trust;
}

std::vector<std::string> finding_rights(const AccessFinding& finding) {
  // An empty phrase marks a right that counted_rights leaves out for that placement. A right added
  // there needs its words here, or a finding with that right alone would end after "may".
  struct Phrase {
    std::uint32_t right;
    std::string_view file;
    std::string_view folder;
    std::string_view above;
  };
  static constexpr Phrase PHRASES[] = {
      {WRITE_DATA, "write to it", "add files to it", ""},
      {APPEND_DATA, "append to it", "add folders to it", ""},
      {DELETE_CHILD, "", "delete files in it", "delete or rename the folders in it"},
      {DELETE, "delete it", "delete or rename it", "delete or rename it"},
      {WRITE_DAC, "change its permissions", "change its permissions", "change its permissions"},
      {WRITE_OWNER, "take it over", "take it over", "take it over"},
  };
  std::vector<std::string> rights;
  for (const Phrase& phrase : PHRASES) {
    if ((finding.access.rights & phrase.right) == 0) continue;
    const std::string_view text = finding.placement == Placement::registered_file ? phrase.file
                                  : finding.placement == Placement::file_folder   ? phrase.folder
                                                                                  : phrase.above;
    if (!text.empty()) rights.emplace_back(text);
  }
  return rights;
}

std::string finding_text(const AccessFinding& finding) {
  const std::vector<std::string> rights = finding_rights(finding);
  std::string text = in_quotes(finding.path) + ": " + finding.account;
  if (!finding.access.owner) return text + " may " + joined_words(rights);
  // An owner may always change the permissions, whatever the list says.
  if (rights.empty()) return text + " owns it, and so may change its permissions";
  return text + " owns it and may " + joined_words(rights);
}

// Only builds the command lines and runs none. The target is quoted because %ProgramFiles% usually
// expands to a path with a space.
SafePlaceFix safe_place_fix(std::string_view host_folder, std::string_view arguments) {
  const std::string target = "%ProgramFiles%\\tarnwick_nmh";
  return {"robocopy " + in_quotes(host_folder) + " \"" + target + "\" " +
              std::string(HOST_EXE_NAME) + " tarnwick_nmh_ctl.exe",
          "\"" + target + "\\tarnwick_nmh_ctl.exe\" " + std::string(arguments),
          "msiexec /i " + std::string(MACHINE_PACKAGE_FILE)};
}

std::optional<std::string> machine_files_refusal(std::string_view command,
                                                 std::span<const std::string> files,
                                                 std::string_view host_folder,
                                                 std::string_view rerun, const System& system) {
  const MachineFilesTrust trust = judge_machine_files(system, files);
  if (trust.trusted()) return std::nullopt;

  const std::string prefix = "tarnwick_nmh_ctl " + std::string(command) + ": ";
  std::string text;
  if (!trust.findings.empty()) {
    text = prefix + "refused: every user's browser would start what is registered from " +
           in_quotes(host_folder) +
           ", and accounts other than the administrators could change it (nothing was "
           "changed):\n";
    for (const AccessFinding& finding : trust.findings) text += "  " + finding_text(finding) + "\n";
  }
  if (!trust.unread.empty()) {
    text += prefix +
            "refused: who may change what it would register cannot be read, so whether other "
            "accounts could change it is not known (nothing was changed):\n";
    for (const UnreadSecurity& unread : trust.unread) {
      text += "  " + unread.what + ": " + system.describe(unread.error) + "\n";
    }
  }
  const SafePlaceFix fix = safe_place_fix(host_folder, rerun);
  text +=
      "  fix: copy the two programs to a folder under %ProgramFiles% and register them from "
      "there, in this administrator prompt:\n"
      "         " +
      fix.copy + "\n         " + fix.register_copy +
      "\n       or install the package for every user, with the extension IDs it was built "
      "with:\n         " +
      fix.package + "\n";
  return text;
}

std::optional<std::string> machine_install_refusal(const Options& options,
                                                   std::string_view host_folder,
                                                   const System& system) {
  std::vector<std::string> files{join_path(host_folder, HOST_EXE_NAME)};
  std::string rerun = "install --machine";
  const auto formats = manifest_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The same index serves both lists, so options.formats must follow the order of
    // manifest_formats() and be at least as long.
    if (options.formats[i].ids.empty()) continue;
    files.push_back(join_path(host_folder, manifest_file_name(formats[i])));
    for (const std::string& id : options.formats[i].ids) {
      // The option is repeated before each ID, so the Chrome IDs A and B give "install --machine
      // --chrome A --chrome B".
      rerun += " " + std::string(formats[i].option) + " " + id;
    }
  }
  return machine_files_refusal("install --machine", files, host_folder, rerun, system);
}

}  // namespace tarnwick
