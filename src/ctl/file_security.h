#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace tarnwick {

// One entry of a file's or folder's access list, as the access check sees it.
struct AccessEntry {
  enum class Kind : std::uint8_t { allow, deny };
  Kind kind = Kind::allow;
  // The entry only passes to what is made inside the folder; it grants nothing here.
  bool inherit_only = false;
  // The entry passes to files made in the folder (object inherit).
  bool passes_to_files = false;
  std::uint32_t mask = 0;  // the access mask, generic rights as stored
  std::string sid;         // "S-1-5-32-545"

  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

// A file's or folder's owner and access list.
struct ObjectSecurity {
  std::string owner;  // SID as text
  // nullopt: no access list at all, which lets everyone do everything.
  std::optional<std::vector<AccessEntry>> dacl;

  friend bool operator==(const ObjectSecurity&, const ObjectSecurity&) = default;
};

// Who may change a file: the calls behind the machine-wide registration's judgement.
class FileSecurity {
 public:
  virtual ~FileSecurity() = default;

  // The owner and access list of the file or folder at the path (a Windows path in UTF-8).
  [[nodiscard]] virtual IoResult<ObjectSecurity> read(std::string_view path) = 0;
  // The user SID of this process when its token holds the Administrators group, also as the
  // deny-only group of an administrator's filtered token; nullopt for any other user.
  [[nodiscard]] virtual IoResult<std::optional<std::string>> administrator() = 0;
  // "BUILTIN\Users" for S-1-5-32-545; "" when the account cannot be looked up.
  [[nodiscard]] virtual std::string account_name(std::string_view sid) = 0;
};

}  // namespace tarnwick
