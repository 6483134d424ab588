#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/messages.h"

namespace tarnwick {

// A manifest's text read as Chromium-family browsers read it: JSON with comments, a UTF-8
// byte-order mark, raw line breaks inside strings and \xHH escapes, nested at most 199 deep,
// but no trailing comma. A refusal is InvalidData saying why.
[[nodiscard]] IoResult<JsonValue> parse_chromium_json(std::string_view text);

// As Firefox reads it: strict JSON after one UTF-8 byte-order mark, which its decoding drops.
// A lone surrogate escape, which its strings hold as it is, reads as U+FFFD, since UTF-8 has no
// form for it. Whatever this takes from a text without such an escape, the Chromium reader
// takes too, with the same value.
[[nodiscard]] IoResult<JsonValue> parse_firefox_json(std::string_view text);

// A policy's value as the browsers read a list held in one string: strict JSON, but a comma may
// stand before a closing bracket or brace.
[[nodiscard]] IoResult<JsonValue> parse_policy_json(std::string_view text);

}  // namespace tarnwick
