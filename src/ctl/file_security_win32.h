#pragma once

#include "ctl/system.h"

namespace tarnwick {

// Owners, access lists and the process's own account through advapi32.
class Win32FileSecurity final : public FileSecurity {
 public:
  [[nodiscard]] IoResult<ObjectSecurity> read(std::string_view path) override;
  [[nodiscard]] IoResult<std::optional<std::string>> administrator() override;
  [[nodiscard]] std::string account_name(std::string_view sid) override;
};

}  // namespace tarnwick
