#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/arguments.h"
#include "ctl/system.h"

namespace tarnwick {

// Whether a registration for every user may be trusted: a browser of every user starts what its
// manifests name, so nobody but the administrators may be able to change the host, the
// manifests, their folder, or any folder above it up to the drive's root.

// What an object is to the registration; the rights that let someone replace what a browser
// starts differ between them.
enum class Placement : std::uint8_t {
  registered_file,  // the host or a manifest
  file_folder,      // the folder that holds them
  folder_above,     // each folder above that one, up to the drive's root
};

// The access rights the judgement counts (their winnt.h values).
namespace access_right {
inline constexpr std::uint32_t WRITE_DATA = 0x2;     // on a folder, adding files
inline constexpr std::uint32_t APPEND_DATA = 0x4;    // on a folder, adding subfolders
inline constexpr std::uint32_t DELETE_CHILD = 0x40;  // deleting or renaming what a folder holds
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t WRITE_OWNER = 0x80000;
}  // namespace access_right

// Well-known SIDs.
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view EVERYONE_SID = "S-1-1-0";

// An account other than the trusted ones that may change an object.
struct UntrustedAccess {
  std::string sid;
  std::uint32_t rights = 0;  // those of the counted rights that its entries grant
  bool owner = false;        // it owns the object, and so may always change its permissions

  friend bool operator==(const UntrustedAccess&, const UntrustedAccess&) = default;
};

// The counted rights of the placement that the access list grants (allow entries, less the deny
// entries before them for the same SID or Everyone), and an owner, for every SID but
// Administrators, SYSTEM, TrustedInstaller and those in `trusted`. Entries that only pass to
// what a folder will hold grant nothing here.
[[nodiscard]] std::vector<UntrustedAccess> untrusted_access(const ObjectSecurity& security,
                                                            Placement placement,
                                                            std::span<const std::string> trusted);

// One object of a registration that an untrusted account may change.
struct AccessFinding {
  std::string path;
  Placement placement = Placement::registered_file;
  std::string account;  // "BUILTIN\Users (S-1-5-32-545)"
  UntrustedAccess access;
};

// Something whose owner and access list could not be read: whether it is safe is not known.
struct UnreadSecurity {
  std::string what;  // a quoted path, or this program's own user
  IoError error;
};

struct MachineFilesTrust {
  std::vector<AccessFinding> findings;
  std::vector<UnreadSecurity> unread;

  [[nodiscard]] bool trusted() const { return findings.empty() && unread.empty(); }
};

// May these files of a registration for every user be trusted: the files (the host and the
// manifests), their folders and every folder above them. Trusted accounts are Administrators,
// SYSTEM, TrustedInstaller and the administrator running this program. A file that does not
// exist yet is judged by what it would take over from its folder.
[[nodiscard]] MachineFilesTrust judge_machine_files(const System& system,
                                                    std::span<const std::string> files);

// "\"C:\\Tools\": BUILTIN\\Users (S-1-5-32-545) may add files to it and delete files in it"
[[nodiscard]] std::string finding_text(const AccessFinding& finding);
// The finding's rights as phrases: "add files to it", ...
[[nodiscard]] std::vector<std::string> finding_rights(const AccessFinding& finding);

// The folders above the path, lexically, up to its root: "C:\a\b\f" gives "C:\a\b", "C:\a",
// "C:\".
[[nodiscard]] std::vector<std::string> folders_above(std::string_view path);

// The commands that put the programs where only administrators may change them: a copy under
// %ProgramFiles%, registered from there with `arguments` ("install --machine --chrome ID"), or
// the package for every user.
struct SafePlaceFix {
  std::string copy;
  std::string register_copy;
  std::string package;
};
[[nodiscard]] SafePlaceFix safe_place_fix(std::string_view host_folder, std::string_view arguments);

// The refusal of `command` ("install --machine") to register `files` from `host_folder` for
// every user, when someone other than the administrators could change them or when that cannot
// be read; nullopt when they may be trusted. The fix runs `rerun` ("install --machine --chrome
// ID") from a copy under %ProgramFiles%.
[[nodiscard]] std::optional<std::string> machine_files_refusal(std::string_view command,
                                                               std::span<const std::string> files,
                                                               std::string_view host_folder,
                                                               std::string_view rerun,
                                                               const System& system);

// install --machine's refusal, before anything is written, of the host and the manifests it
// would write in `host_folder`.
[[nodiscard]] std::optional<std::string> machine_install_refusal(const Options& options,
                                                                 std::string_view host_folder,
                                                                 const System& system);

}  // namespace tarnwick
