#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "ctl/system.h"

namespace tarnwick {

// The environment Windows gives a user's programs, a browser started from the Start menu
// among them: the system's variables (below HKLM), then the user's (HKCU\Environment), which
// win.
[[nodiscard]] const RegLocation& user_environment_key();
[[nodiscard]] const RegLocation& system_environment_key();

// The key's value of a variable as Windows makes it one: string values only, a REG_EXPAND_SZ
// expanded; nullopt when the key sets none.
[[nodiscard]] IoResult<std::optional<RegValue>> environment_value(Registry& registry,
                                                                  const RegLocation& key,
                                                                  std::string_view name);

struct BrowserVariable {
  RegLocation from;  // the key that sets it
  RegValue value;
};

// A key that could not be read, which leaves the variable unknown.
struct UnreadEnvironment {
  RegLocation key;
  IoError error;
};

// A variable as the browser gets it: the user's value, else the system's; nullopt when neither
// sets it. The user's value decides when it is set, so a key that cannot be read on the way is
// the answer.
[[nodiscard]] std::expected<std::optional<BrowserVariable>, UnreadEnvironment> browser_variable(
    Registry& registry, std::string_view name);

}  // namespace tarnwick
