#pragma once

#include <string>

#include "ctl/check.h"

namespace tarnwick {

// The report of `check` as text for a person, or as one JSON document with the same content.
// The text gives one line per browser and the application, then each problem once, with the
// steps that lead to it and its fix; `verbose` gives every step instead of the problems.
[[nodiscard]] std::string render_text(const CheckReport& report, bool verbose = false);
[[nodiscard]] std::string render_json(const CheckReport& report);

}  // namespace tarnwick
