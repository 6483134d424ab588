#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// "\\.\pipe\" names the local pipe namespace; the rest is the application's own prefix.
inline constexpr std::u16string_view PIPE_PREFIX = u"\\\\.\\pipe\\tarnwick-nmh-";

inline constexpr std::u16string_view IPC_DIR_VARIABLE = u"TARNWICK_IPC_DIR";
inline constexpr std::u16string_view USERNAME_VARIABLE = u"USERNAME";
inline constexpr std::u16string_view FALLBACK_COMPONENT = u"user";

// The value of one environment variable, nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::u16string>(std::u16string_view name)>;

// One character per scalar value: ASCII letters and digits stay, everything else becomes "_".
[[nodiscard]] std::u16string sanitize_component(std::u16string_view text);

// PIPE_PREFIX and the sanitized source text: TARNWICK_IPC_DIR when set, valid and not empty,
// else USERNAME when set and valid (even empty), else "user". A value with an unpaired
// surrogate counts as unset.
[[nodiscard]] std::u16string pipe_path(const EnvironmentLookup& lookup);

}  // namespace tarnwick
