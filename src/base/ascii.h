#pragma once

namespace tarnwick {

// 0-9, a-f and A-F, whatever the locale.
[[nodiscard]] constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace tarnwick
