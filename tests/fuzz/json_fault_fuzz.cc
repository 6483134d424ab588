// The words for a manifest's JSON fault, on any text, by each browser's dialect: no crash and
// no hang; a text the browser's reader takes has no fault, so the explanation never disagrees
// with the verdict; and a fault is placed inside the text.
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/json_fault.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Lines, and the longest one's length in bytes: a column counts characters, never more.
  std::size_t lines = 1;
  std::size_t longest = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
    if (end == std::string_view::npos) break;
    ++lines;
    start = end + 1;
  }
  for (const ManifestFormat& format : manifest_formats()) {
    const JsonDialect dialect = dialect_of(format.parse);
    const auto fault = find_json_fault(text, dialect);
    if (format.parse(text)) {
      require(!fault.has_value(), "a fault found in a text the reader takes",
              fault ? json_fault_text(*fault) : "");
      continue;
    }
    if (!fault) continue;
    require(!fault->what.empty(), "a fault without words");
    if (fault->line == 0) continue;  // the whole file, such as its encoding
    require(fault->line <= lines && fault->column >= 1 && fault->column <= longest + 1,
            "a fault placed outside the text", json_fault_text(*fault));
  }
  return 0;
}
