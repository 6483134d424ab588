#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/io_error.h"

namespace tarnwick {

// A parsed or built JSON document; object members are kept in ascending byte order of names.
using JsonValue = nlohmann::json;

// Arrays and objects nest at most this deep; the outermost counts as level 1.
inline constexpr int MAX_JSON_DEPTH = 127;

// Serializes in the host's text form: compact, members sorted, only the mandatory escapes,
// everything else as raw UTF-8.
[[nodiscard]] std::string serialize_json(const JsonValue& value);

// Parses exactly one strict JSON document, nested at most `max_depth` deep. A refusal is
// InvalidData with the reader's description of the fault.
[[nodiscard]] IoResult<JsonValue> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// {"code":"unavailable","t":"error"}
[[nodiscard]] std::string unavailable_reply();

// {"caller":ORIGIN,"t":"nmh_hello"}
[[nodiscard]] std::string hello_request(std::string_view caller_origin);

// True when the greeting reply is an object whose member "t" is the string "ok".
[[nodiscard]] bool hello_accepted(const JsonValue& reply);

}  // namespace tarnwick
