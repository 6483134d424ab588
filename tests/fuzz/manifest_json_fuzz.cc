// The JSON readers of the registration program, on manifests a user may have edited by hand:
// no crash and no hang on any text, deep nesting or large files included. Every reader takes a
// strict text as the host's strict reader does; Chromium's lenient reader takes everything
// Firefox's takes from a text without \u escapes (Firefox's alone take a lone surrogate), with
// the same value, and refuses what Firefox's refuses in a text that uses none of Chromium's
// extensions. The field rules of both formats run on every value read.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/manifest_json.h"
#include "fuzz/fuzz_check.h"

namespace {

// Comments, raw line breaks and \x escapes are all that Chromium adds, and each needs one of
// these bytes.
bool may_use_an_extension(std::string_view text) {
  return text.find_first_of("/\r\n") != std::string_view::npos ||
         text.find("\\x") != std::string_view::npos;
}

std::string shown(const tarnwick::IoResult<tarnwick::JsonValue>& result) {
  if (!result) return "refused: " + std::string(result.error().message());
  return result->dump(-1, ' ', true, tarnwick::JsonValue::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto lenient = parse_chromium_json(text);
  const auto firefox = parse_firefox_json(text);
  const auto policy = parse_policy_json(text);
  if (const auto strict = parse_json(text)) {
    for (const auto* read : {&lenient, &firefox, &policy}) {
      require(read->has_value() && **read == *strict, "a reader differs on a strict text",
              shown(*read) + "\n" + shown(strict));
    }
  }
  if (firefox && text.find("\\u") == std::string_view::npos) {
    require(lenient.has_value(), "Chromium's reader refuses a text Firefox's takes",
            shown(lenient));
    require(*lenient == *firefox, "the readers differ on a text both take",
            shown(lenient) + "\n" + shown(firefox));
  } else if (!firefox && !may_use_an_extension(text)) {
    require(!lenient.has_value(), "Chromium's reader takes a plain text Firefox's refuses",
            shown(lenient));
  }
  for (const auto* read : {&lenient, &firefox, &policy}) {
    if (!*read) {
      require(!read->error().message().empty(), "a refusal without a reason");
      continue;
    }
    for (const ManifestFormat& format : manifest_formats()) {
      (void)check_manifest_fields(format, **read, HOST_NAME);
    }
  }
  return 0;
}
