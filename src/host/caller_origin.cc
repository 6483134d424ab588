#include "host/caller_origin.h"

#include "base/origin_scheme.h"

namespace tarnwick {

std::string caller_origin(std::span<const std::string> arguments) {
  if (arguments.empty()) return {};
  if (arguments[0].starts_with(CHROME_EXTENSION_SCHEME)) return arguments[0];
  if (arguments.size() == 1) return {};
  const std::string& second = arguments[1];
  if (second.empty() || second.starts_with("--")) return {};
  return second;
}

}  // namespace tarnwick
