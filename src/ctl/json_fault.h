#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wire/messages.h"

namespace tarnwick {

// What a browser's JSON reader takes beyond strict JSON.
struct JsonDialect {
  bool byte_order_mark = false;  // one UTF-8 byte-order mark before the text
  bool comments = false;         // // and /* */
  bool raw_line_breaks = false;  // inside strings
  bool x_escapes = false;        // \xHH inside strings
  bool lone_surrogates = false;  // a \uD800-\uDFFF escape without its other half
};

// What the reader takes, asked of the reader itself, so that the explanation of a refusal can
// never disagree with the refusal.
[[nodiscard]] JsonDialect dialect_of(IoResult<JsonValue> (*parse)(std::string_view text));

// Where a JSON text breaks the dialect's rules, and what is wrong there in a person's words.
struct JsonFault {
  std::size_t line = 0;    // from 1; 0 when the fault is the whole file, such as its encoding
  std::size_t column = 0;  // from 1, in characters
  std::string what;        // "a comma before ']': JSON allows none there"
};

// The first fault of `text` by the dialect's rules, found in the text itself; nullopt when
// the text has none that can be placed (a reader may refuse it for another reason, such as
// its nesting depth).
[[nodiscard]] std::optional<JsonFault> find_json_fault(std::string_view text,
                                                       const JsonDialect& dialect);

// "line 8, column 3: a comma before ']': JSON allows none there"
[[nodiscard]] std::string json_fault_text(const JsonFault& fault);

}  // namespace tarnwick
