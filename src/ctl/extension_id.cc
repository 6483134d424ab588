/*
 * Checks by form alone whether a text can be an extension ID; nothing is looked up. Firefox IDs
 * have two entry points that share one form check, and only is_firefox_addon_id adds the length
 * limit.
 */
#include "ctl/extension_id.h"

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"

namespace tarnwick {

namespace {

inline constexpr std::size_t CHROME_ID_LENGTH = 32;
inline constexpr std::size_t FIREFOX_ID_MAX_LENGTH = 80;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_addon_name_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
bool is_braced_guid(std::string_view id) {
  // A '0' in the shape stands for any hex digit of either case, and braces and hyphens must match
  // exactly.
  constexpr std::string_view shape = "{00000000-0000-0000-0000-000000000000}";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == '0' ? is_hex_digit(id[i]) : id[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_chrome_extension_id(std::string_view id) {
  return id.size() == CHROME_ID_LENGTH &&
         std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_firefox_addon_id(std::string_view id) {
  return id.size() <= FIREFOX_ID_MAX_LENGTH && has_firefox_addon_id_form(id);
}

bool has_firefox_addon_id_form(std::string_view id) {
  if (id.empty()) return false;
  if (id.front() == '{') return is_braced_guid(id);
  // The split is at the first '@', and a second one fails as a character of the domain: "a@b@c" is
  // refused. "@b" passes, since all_of accepts an empty name.
  const auto at = id.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view name = id.substr(0, at);
  const std::string_view domain = id.substr(at + 1);
  return !domain.empty() && std::ranges::all_of(name, is_addon_name_char) &&
         std::ranges::all_of(domain, is_addon_name_char);
}

}  // namespace tarnwick
