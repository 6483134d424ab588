#include "ctl/browsers.h"

#include <algorithm>
#include <array>

#include "ctl/extension_id.h"

namespace tarnwick {

namespace {

constexpr std::string_view CHROME_KEY = "SOFTWARE\\Google\\Chrome";
constexpr std::string_view CHROMIUM_KEY = "SOFTWARE\\Chromium";
constexpr std::string_view EDGE_KEY = "SOFTWARE\\Microsoft\\Edge";
constexpr std::string_view MOZILLA_KEY = "SOFTWARE\\Mozilla";

constexpr std::array<std::string_view, 1> CHROME_KEYS{CHROME_KEY};
constexpr std::array<std::string_view, 2> CHROMIUM_KEYS{CHROMIUM_KEY, CHROME_KEY};
constexpr std::array<std::string_view, 3> EDGE_KEYS{EDGE_KEY, CHROMIUM_KEY, CHROME_KEY};
constexpr std::array<std::string_view, 1> MOZILLA_KEYS{MOZILLA_KEY};

// HKCU\SOFTWARE is the same key in both views; Chrome still reads it twice.
constexpr std::array<RegistryPass, 4> CHROME_PASSES{{
    {RegRoot::current_user, RegView::bits32},
    {RegRoot::current_user, RegView::bits64},
    {RegRoot::local_machine, RegView::bits32},
    {RegRoot::local_machine, RegView::bits64},
}};
constexpr std::array<RegistryPass, 3> EDGE_PASSES{{
    {RegRoot::current_user, RegView::bits64},
    {RegRoot::local_machine, RegView::bits32},
    {RegRoot::local_machine, RegView::bits64},
}};
constexpr std::array<RegistryPass, 3> FIREFOX_PASSES = EDGE_PASSES;

constexpr std::array<Browser, 4> BROWSERS{{
    {"Chrome", Family::chromium, CHROME_KEYS, CHROME_PASSES, "SOFTWARE\\Policies\\Google\\Chrome"},
    {"Chromium", Family::chromium, CHROMIUM_KEYS, CHROME_PASSES, "SOFTWARE\\Policies\\Chromium"},
    {"Edge", Family::chromium, EDGE_KEYS, EDGE_PASSES, "SOFTWARE\\Policies\\Microsoft\\Edge"},
    {"Firefox", Family::firefox, MOZILLA_KEYS, FIREFOX_PASSES, ""},
}};

}  // namespace

std::span<const Browser> browsers() {
  return BROWSERS;
}

std::string host_key(std::string_view vendor_key) {
  return std::string(vendor_key) + "\\NativeMessagingHosts\\" + std::string(HOST_NAME);
}

std::vector<RegLocation> lookup_order(const Browser& browser, bool user_level_hosts) {
  std::vector<RegLocation> order;
  for (const RegistryPass& pass : browser.passes) {
    if (pass.root == RegRoot::current_user && !user_level_hosts) continue;
    for (std::string_view vendor : browser.vendor_keys) {
      order.push_back({pass.root, pass.view, host_key(vendor)});
    }
  }
  return order;
}

std::vector<std::string_view> install_vendor_keys(Family family) {
  std::vector<std::string_view> keys;
  for (const Browser& browser : BROWSERS) {
    if (browser.family != family) continue;
    const std::string_view first = browser.vendor_keys.front();
    if (std::ranges::find(keys, first) == keys.end()) keys.push_back(first);
  }
  return keys;
}

std::string not_found_answer(Family family) {
  if (family == Family::chromium) return "Specified native messaging host not found.";
  return "No such native application " + std::string(HOST_NAME);
}

std::string_view root_name(RegRoot root) {
  return root == RegRoot::current_user ? "HKCU" : "HKLM";
}

std::string_view view_name(RegView view) {
  return view == RegView::bits32 ? "32-bit view" : "64-bit view";
}

std::string key_text(const RegLocation& location) {
  return std::string(root_name(location.root)) + "\\" + location.key;
}

}  // namespace tarnwick
