// hello_request for any origin the command line can give: its exact bytes, and that it
// parses back to that origin. The origin goes through the command line's UTF-16 to UTF-8
// conversion first, which is checked on the way.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "fuzz/fuzz_check.h"
#include "support/fake_streams.h"
#include "wire/messages.h"

namespace tarnwick::fuzz {
namespace {

// The host's text form of a string: the JSON escapes that are mandatory, lowercase hex for
// the other control characters, and every other byte as it is.
std::string escaped(std::string_view utf8) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += DIGITS[c >> 4];
          out += DIGITS[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The units with every unpaired surrogate replaced by U+FFFD.
std::u16string with_replacements(std::u16string_view units) {
  std::u16string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out += u;
      out += units[++i];
    } else {
      out += (high || low) ? u'\uFFFD' : u;
    }
  }
  return out;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::u16string units =
      utf16_from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string origin = utf16_to_utf8_lossy(units);
  require(is_valid_utf8(origin), "the lossy conversion gives well-formed UTF-8",
          testing::hex(origin));
  require(utf8_to_utf16_lossy(origin) == with_replacements(units),
          "UTF-8 back to UTF-16 gives the units, unpaired surrogates as U+FFFD");
  require(utf16_to_utf8(units).has_value() == (with_replacements(units) == units),
          "the strict conversion fails exactly on an unpaired surrogate");

  const std::string body = hello_request(origin);
  const std::string expected = "{\"caller\":\"" + escaped(origin) + "\",\"t\":\"nmh_hello\"}";
  require(body == expected, "hello_request bytes",
          "expected " + testing::hex(expected) + "\ngot      " + testing::hex(body));

  const IoResult<JsonValue> parsed = parse_json(body);
  require(parsed.has_value(), "hello_request parses");
  require(*parsed == JsonValue{{"caller", origin}, {"t", "nmh_hello"}},
          "hello_request parses back to its origin");
  require(!hello_accepted(*parsed), "a greeting is no acceptance");
  return 0;
}
