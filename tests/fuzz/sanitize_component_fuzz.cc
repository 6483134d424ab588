// sanitize_component keeps one output character per scalar value, ASCII letters and digits
// as they are and "_" for everything else; pipe_path picks its source text by the
// environment rules.
#include <cstdint>
#include <optional>
#include <string>

#include "app_link/pipe_name.h"
#include "fuzz/fuzz_check.h"

namespace tarnwick::fuzz {
namespace {

bool is_high(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// A surrogate pair is one scalar value, so it becomes one "_"; an unpaired surrogate, which
// the environment rules never pass on, counts as one character too.
std::u16string reference_sanitize(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) ++i;
    const bool kept =
        (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    out += kept ? u : u'_';
  }
  return out;
}

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_high(text[i]) && i + 1 < text.size() && is_low(text[i + 1])) {
      ++i;
    } else if (is_high(text[i]) || is_low(text[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  FuzzedDataProvider input(data, size);
  const bool ipc_dir_set = input.ConsumeBool();
  const bool username_set = input.ConsumeBool();
  const std::u16string ipc_dir = utf16_from_bytes(input.ConsumeRandomLengthString());
  const std::u16string username = utf16_from_bytes(input.ConsumeRemainingBytesAsString());

  for (const std::u16string* text : {&ipc_dir, &username}) {
    const std::u16string component = sanitize_component(*text);
    require(component == reference_sanitize(*text),
            "sanitize_component differs from the reference");
  }

  const EnvironmentLookup lookup = [&](std::u16string_view name) -> std::optional<std::u16string> {
    if (name == u"TARNWICK_IPC_DIR") return ipc_dir_set ? std::optional(ipc_dir) : std::nullopt;
    require(name == u"USERNAME", "pipe_path looked up a variable other than the two");
    return username_set ? std::optional(username) : std::nullopt;
  };
  std::u16string source = u"user";
  if (ipc_dir_set && !ipc_dir.empty() && !has_unpaired_surrogate(ipc_dir)) {
    source = ipc_dir;
  } else if (username_set && !has_unpaired_surrogate(username)) {
    source = username;
  }
  require(pipe_path(lookup) == u"\\\\.\\pipe\\tarnwick-nmh-" + reference_sanitize(source),
          "pipe_path chose or built the wrong name");
  return 0;
}
