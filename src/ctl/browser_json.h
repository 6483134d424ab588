#pragma once

#include <string_view>

#include <nlohmann/json.hpp>
#include "ctl/system.h"

#include "wire/messages.h"

namespace tarnwick {

// A manifest's text read as Chromium-family browsers read it: JSON with comments, a UTF-8
// byte-order mark, raw line breaks inside strings and \xHH escapes, but no trailing comma.
// A refusal is InvalidData saying why.
[[nodiscard]] IoResult<JsonValue> parse_chromium_json(std::string_view text);

// As Firefox reads it: strict JSON, no byte-order mark.
[[nodiscard]] IoResult<JsonValue> parse_firefox_json(std::string_view text);

[[nodiscard]] IoResult<JsonValue> parse_manifest_json(Family family, std::string_view text);

}  // namespace tarnwick
