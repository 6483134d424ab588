#pragma once

// What install, uninstall and repair share: the keys install writes, the records it keeps in
// them, and each change made with the line that tells it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/ids_record.h"
#include "ctl/system.h"

namespace tarnwick {

// What a command prints and its exit status.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// The value in the host's key that names the highest key install made on the way to it, as
// "HKCU\SOFTWARE\Google", so that uninstall removes exactly the keys install made.
inline constexpr std::string_view CREATED_KEY_VALUE = "TarnwickCreatedKey";

// The host key install writes for a vendor key. HKCU\SOFTWARE is one key for both views; under
// HKLM it is the 64-bit view, which a 64-bit browser reads last and a 32-bit one too, after
// the 32-bit view.
[[nodiscard]] RegLocation install_location(RegRoot root, std::string_view vendor_key);

// The key as regedit and reg.exe name it: HKLM's 32-bit view as SOFTWARE\WOW6432Node\...
[[nodiscard]] std::string registry_path(const RegLocation& location);

// Windows paths and key names compare without regard to the case of ASCII letters.
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);

[[nodiscard]] RegRoot other_root(RegRoot root);
// "for this user (HKCU)" or "for every user (HKLM)"
[[nodiscard]] std::string scope_text(RegRoot root);

// Makes the changes of one command in one root, and writes what it did into `outcome`: each
// change as a line of standard output, each failure as a line of standard error with status 1.
class RegistrationWriter {
 public:
  RegistrationWriter(const System& system, RegRoot root, std::string_view command)
      : system_(system), root_(root), command_(command) {}

  [[nodiscard]] RegRoot root() const { return root_; }
  [[nodiscard]] const System& system() const { return system_; }

  // Adds "tarnwick_nmh_ctl COMMAND: WHAT: ERROR" to the errors; returns false.
  bool failed(const std::string& what, const IoError& error);

  // Sets the key's default value to the manifest's path. A key it makes on the way gets the
  // records: the highest key made, for uninstall, and the IDs, for repair. A key that install
  // made before gets the IDs, as does one that records them already (the MSI package's); a key
  // made by anyone else gets no value of ours.
  bool write_key(const RegLocation& location, std::string_view manifest,
                 std::span<const std::string> ids);
  // Deletes the key with its values, then the keys above it that install made, while they are
  // empty. Each removal is a line: "Removed KEY" and `why`.
  bool delete_key(const RegLocation& location, std::string_view why = "");
  bool write_file(const std::string& path, std::string_view bytes);

  // Under HKLM nothing may change unless the whole run may; `again` is how to run it so.
  bool rights_refused(std::string_view again);

  Outcome outcome;
  // Put before each line of standard output.
  std::string indent;

 private:
  void remove_created_keys(const RegLocation& location, std::string_view created);

  const System& system_;
  RegRoot root_;
  std::string_view command_;
};

}  // namespace tarnwick
