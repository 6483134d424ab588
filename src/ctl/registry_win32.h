/*
 * Declares the Windows implementation of the Registry interface, which has no data members, so its
 * calls share nothing but the registry itself.
 */
#pragma once

#include "ctl/system.h"

namespace tarnwick {

// The registry through advapi32, in the view each call names.
class Win32Registry final : public Registry {
 public:
  // nullopt when the key or the value is missing; other trouble is an error.
  [[nodiscard]] IoResult<std::optional<RegValue>> read_value(const RegLocation& key,
                                                             std::string_view name) override;
  [[nodiscard]] IoResult<std::vector<std::string>> value_names(const RegLocation& key) override;
  [[nodiscard]] IoResult<std::vector<std::string>> subkey_names(const RegLocation& key) override;
  [[nodiscard]] IoResult<bool> key_exists(const RegLocation& key) override;
  // Also true for a missing key.
  [[nodiscard]] IoResult<bool> key_is_empty(const RegLocation& key) override;
  [[nodiscard]] IoResult<void> write_string(const RegLocation& key, std::string_view name,
                                            std::string_view value) override;
  // Succeeds when the key is already missing, and fails while it has subkeys.
  [[nodiscard]] IoResult<void> delete_key(const RegLocation& key) override;
  [[nodiscard]] IoResult<bool> may_write(RegRoot root) override;
};

}  // namespace tarnwick
