/*
 * Derives the pipe path by picking one source text from the environment lookup, replacing what is
 * not an ASCII letter or digit, and appending the result to the fixed prefix.
 */
#include "app_link/pipe_name.h"

#include "base/utf16.h"

namespace tarnwick {

namespace {

bool is_kept(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// A correct surrogate pair decodes to 0x10000 or above, so a code point within D800 to DFFF has no
// partner.
bool has_unpaired_surrogate(std::u16string_view text) {
  bool unpaired = false;
  for_each_code_point(text,
                      [&](char32_t c) { unpaired = unpaired || (c >= 0xD800 && c <= 0xDFFF); });
  return unpaired;
}

std::optional<std::u16string> valid_value(const EnvironmentLookup& lookup,
                                          std::u16string_view name) {
  std::optional<std::u16string> value = lookup(name);
  if (value && has_unpaired_surrogate(*value)) return std::nullopt;
  return value;
}

std::u16string source_text(const EnvironmentLookup& lookup) {
  if (auto ipc_dir = valid_value(lookup, IPC_DIR_VARIABLE); ipc_dir && !ipc_dir->empty()) {
    return *std::move(ipc_dir);
  }
  // Unlike TARNWICK_IPC_DIR, an empty USERNAME still decides.
  if (auto username = valid_value(lookup, USERNAME_VARIABLE)) return *std::move(username);
  return std::u16string(FALLBACK_COMPONENT);
}

}  // namespace

std::u16string sanitize_component(std::u16string_view text) {
  std::u16string component;
  // An upper bound: the pair D83D DE00 takes two units but yields one underscore.
  component.reserve(text.size());
  for_each_code_point(
      text, [&](char32_t c) { component.push_back(is_kept(c) ? static_cast<char16_t>(c) : u'_'); });
  return component;
}

std::u16string pipe_path(const EnvironmentLookup& lookup) {
  std::u16string path(PIPE_PREFIX);
  // The mapping is not reversible: "a.b" and "a-b" both end the path in "a_b". An empty USERNAME
  // leaves the bare prefix.
  path += sanitize_component(source_text(lookup));
  return path;
}

}  // namespace tarnwick
