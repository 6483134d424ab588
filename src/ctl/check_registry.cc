/*
 * Reads a browser's registry keys in lookup order and sorts what it finds into values the browser
 * takes, values it passes over with the reason, and keys that cannot be read. search_registry
 * walks the list from lookup_order, drops repeated keys and asks passed_over about each value
 * found. The search does not stop at the first hit, so hits keeps later candidates too, in browser
 * order.
 */
#include "ctl/check_registry.h"

#include <algorithm>

#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// HKCU\SOFTWARE is one key in both views: the second reading adds nothing.
bool same_key(const RegLocation& a, const RegLocation& b) {
  if (a.root != b.root || a.key != b.key) return false;
  return a.view == b.view || a.root == RegRoot::current_user;
}

// Why the browser passes over the value, or "" when it takes it.
std::string passed_over(const Browser& browser, const RegValue& value) {
  const ValueRules& rules = browser.values;
  const bool string =
      value.type == RegType::sz || (value.type == RegType::expand_sz && rules.expands_expand_sz);
  if (!string) {
    return "is " + type_name(value) + ", which " + std::string(browser.name) + " does not read";
  }
  // The limit counts the terminating null, hence the + 1 here and the - 1 in the message. With
  // max_units 260, an expanded path of 259 units passes (259 + 1 = 260) and one of 260 is refused.
  // A max_units of 0 sets no limit.
  if (rules.max_units > 0 && (value.stored_units > rules.max_units ||
                              utf16_length(value.expanded) + 1 > rules.max_units)) {
    return "is longer than " + std::to_string(rules.max_units - 1) + " characters";
  }
  if (value.text.empty() && !rules.empty_is_a_path) return "is empty";
  return "";
}

}  // namespace

RegistrySearch search_registry(const System& system, const Browser& browser,
                               bool user_level_hosts) {
  RegistrySearch search;
  std::vector<RegLocation> seen;
  for (const RegLocation& location : lookup_order(browser, user_level_hosts)) {
    if (std::ranges::any_of(seen, [&](const RegLocation& s) { return same_key(s, location); })) {
      continue;
    }
    seen.push_back(location);
    auto value = system.registry.read_value(location, "");
    // A failed read differs from an absent value: it clears known and leaves a step, while an
    // absent value is skipped without a trace.
    if (!value) {
      search.known = false;
      search.unreadable.push_back(
          make_step(StepKind::registry, Verdict::warn,
                    where(location) + " cannot be read, so whether " + std::string(browser.name) +
                        " finds the host there is not known: " + system.describe(value.error()),
                    read_again_fix(location.root), location_details(location)));
      continue;
    }
    if (!*value) continue;
    const RegValue& found = **value;
    if (std::string why = passed_over(browser, found); !why.empty()) {
      search.passed_over.push_back({{location, found}, std::move(why)});
      continue;
    }
    search.hits.push_back({location, found});
  }
  return search;
}

}  // namespace tarnwick
