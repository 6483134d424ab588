/*
 * Looks up an environment variable in the registry, trying the user's key before the system's and
 * reporting which key supplied the value or could not be read.
 */
#include "ctl/browser_environment.h"

namespace tarnwick {

const RegLocation& user_environment_key() {
  static const RegLocation key{RegRoot::current_user, RegView::bits64, "Environment"};
  return key;
}

const RegLocation& system_environment_key() {
  static const RegLocation key{RegRoot::local_machine, RegView::bits64,
                               "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"};
  return key;
}

IoResult<std::optional<RegValue>> environment_value(Registry& registry, const RegLocation& key,
                                                    std::string_view name) {
  auto value = registry.read_value(key, name);
  if (!value) return std::unexpected(value.error());
  // A value of another type counts as not set, so browser_variable goes on from the user's key to
  // the system's instead of stopping with an error.
  if (!*value || ((*value)->type != RegType::sz && (*value)->type != RegType::expand_sz)) {
    return std::optional<RegValue>();
  }
  return *value;
}

std::expected<std::optional<BrowserVariable>, UnreadEnvironment> browser_variable(
    Registry& registry, std::string_view name) {
  for (const RegLocation& key : {user_environment_key(), system_environment_key()}) {
    auto value = environment_value(registry, key, name);
    if (!value) return std::unexpected(UnreadEnvironment{key, value.error()});
    // Presence decides, not content: an empty string in the user's key still hides the system's
    // value.
    if (*value) return BrowserVariable{key, std::move(**value)};
  }
  return std::optional<BrowserVariable>();
}

}  // namespace tarnwick
