#pragma once

#include <string>

#include "ctl/check.h"

namespace tarnwick {

// The report of `check` as text for a person, or as one JSON document with the same content.
[[nodiscard]] std::string render_text(const CheckReport& report);
[[nodiscard]] std::string render_json(const CheckReport& report);

}  // namespace tarnwick
