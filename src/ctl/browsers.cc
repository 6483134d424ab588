#include "ctl/browsers.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/origin_scheme.h"
#include "ctl/extension_id.h"
#include "ctl/manifest_json.h"

namespace tarnwick {

namespace {

// -------------------------------------------------------------------------------------------
// The manifest formats

std::string same_text(std::string_view text) {
  // A Firefox manifest lists the add-on ID itself, so this one function serves as both
  // `allowed_entry` and `caller_of_entry`.
  return std::string(text);
}

// The origin an accepted pattern lets in, chrome-extension://ID/: with the ID in lower case and
// without ":*" (any port), as Chromium compares them, and without the path that may follow it.
// "" for the scheme "*", which matches no extension.
std::string origin_of_pattern(std::string_view pattern) {
  if (!pattern.starts_with(CHROME_EXTENSION_SCHEME)) return "";
  std::string_view id = pattern.substr(CHROME_EXTENSION_SCHEME.size());
  id = id.substr(0, id.find('/'));
  if (id.ends_with(":*")) id.remove_suffix(2);
  std::string origin(CHROME_EXTENSION_SCHEME);
  std::ranges::transform(id, std::back_inserter(origin), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  return origin + "/";
}

// The ID in chrome-extension://ID/, or "" for any other caller.
std::string id_of_origin(std::string_view origin) {
  if (!origin.starts_with(CHROME_EXTENSION_SCHEME) || !origin.ends_with('/')) return "";
  return std::string(origin.substr(CHROME_EXTENSION_SCHEME.size(),
                                   origin.size() - CHROME_EXTENSION_SCHEME.size() - 1));
}

// Firefox refuses a manifest with any other member. It takes "__proto__" too, whatever it holds.
constexpr std::array<std::string_view, 6> FIREFOX_MEMBERS{
    "name", "description", "path", "type", "allowed_extensions", "__proto__"};

constexpr ManifestFormat CHROMIUM_MANIFEST{
    .name = "chromium",
    .option = "--chrome",
    .id_kind = "extension ID",
    .id_rule = "32 letters from a to p (lower case)",
    .valid_id = is_chrome_extension_id,
    .allowed_entry = chrome_origin,
    .allowed_member = "allowed_origins",
    .parse = parse_chromium_json,
    .valid_host_name = is_chromium_host_name,
    .description_may_be_empty = false,
    .entry_fault = origin_pattern_fault,
    .caller_of_entry = origin_of_pattern,
    .id_of_caller = id_of_origin,
    .empty_list_is_forbidden = true,
    .members = {},
};

constexpr ManifestFormat FIREFOX_MANIFEST{
    .name = "firefox",
    .option = "--firefox",
    .id_kind = "add-on ID",
    .id_rule = "name@domain or {GUID}",
    .valid_id = is_firefox_addon_id,
    .allowed_entry = same_text,
    .allowed_member = "allowed_extensions",
    .parse = parse_firefox_json,
    .valid_host_name = is_firefox_host_name,
    .description_may_be_empty = true,
    .entry_fault = addon_id_fault,
    .caller_of_entry = same_text,
    .id_of_caller = same_text,
    .empty_list_is_forbidden = false,
    .members = FIREFOX_MEMBERS,
};

// This order fixes the indexes of Options::formats and the order of the options in the usage text.
constexpr std::array<ManifestFormat, 2> MANIFEST_FORMATS{CHROMIUM_MANIFEST, FIREFOX_MANIFEST};

// -------------------------------------------------------------------------------------------
// Registry keys and how values are read

constexpr std::string_view CHROME_KEY = "SOFTWARE\\Google\\Chrome";
// Vendor keys carry neither a root nor a closing backslash: host_key adds the rest of the path,
// and key_text puts the root in front.
constexpr std::string_view CHROMIUM_KEY = "SOFTWARE\\Chromium";
constexpr std::string_view EDGE_KEY = "SOFTWARE\\Microsoft\\Edge";
constexpr std::string_view MOZILLA_KEY = "SOFTWARE\\Mozilla";

constexpr std::array<std::string_view, 1> CHROME_KEYS{CHROME_KEY};
// A build without Google's branding reads the Chromium key first, then Chrome's.
constexpr std::array<std::string_view, 2> CHROMIUM_KEYS{CHROMIUM_KEY, CHROME_KEY};
// The order is the order of search within one pass. The first key is also the one
// install_vendor_keys picks for the browser, so it should be the browser's own.
constexpr std::array<std::string_view, 3> EDGE_KEYS{EDGE_KEY, CHROMIUM_KEY, CHROME_KEY};
constexpr std::array<std::string_view, 1> MOZILLA_KEYS{MOZILLA_KEY};

// HKCU\SOFTWARE is the same key in both views; Chromium still reads it twice.
constexpr std::array<RegistryPass, 4> CHROMIUM_PASSES{{
    {RegRoot::current_user, RegView::bits32},
    {RegRoot::current_user, RegView::bits64},
    {RegRoot::local_machine, RegView::bits32},
    {RegRoot::local_machine, RegView::bits64},
}};
// HKCU appears once, as both views show the same key there; HKLM needs a pass for each view.
constexpr std::array<RegistryPass, 3> USER_THEN_MACHINE_PASSES{{
    {RegRoot::current_user, RegView::bits64},
    {RegRoot::local_machine, RegView::bits32},
    {RegRoot::local_machine, RegView::bits64},
}};

// Chromium reads a string into a buffer of 1,024 UTF-16 units, and expands it into another of
// that size; a longer value fails that key and the search moves on.
constexpr ValueRules CHROMIUM_VALUES{.expands_expand_sz = true,
                                     .max_units = 1024,
                                     .slashes_are_backslashes = false,
                                     .empty_is_a_path = true};
// Differs from the Chromium rules in all four fields, so the same registry value can name a
// manifest for one family and not for the other.
constexpr ValueRules FIREFOX_VALUES{.expands_expand_sz = false,
                                    .max_units = 0,
                                    .slashes_are_backslashes = true,
                                    .empty_is_a_path = false};

// -------------------------------------------------------------------------------------------
// Policies, host paths, answers and launches

constexpr PolicyRules CHROME_POLICIES{.key = "SOFTWARE\\Policies\\Google\\Chrome"};
constexpr PolicyRules CHROMIUM_POLICIES{.key = "SOFTWARE\\Policies\\Chromium"};
constexpr PolicyRules EDGE_POLICIES{.key = "SOFTWARE\\Policies\\Microsoft\\Edge"};
constexpr PolicyRules BRAVE_POLICIES{.key = "SOFTWARE\\Policies\\BraveSoftware\\Brave"};
constexpr PolicyRules NO_POLICIES{.key = ""};

constexpr HostPathRules CHROMIUM_HOST_PATH{.refuses_reparse_point = false};
// Firefox's process launcher refuses a link as "does not exist, or is not executable".
constexpr HostPathRules FIREFOX_HOST_PATH{.refuses_reparse_point = true};

// The port closes with the read's error, whatever the length.
std::string chromium_too_large_reply(std::uint32_t) {
  return "Error when communicating with the native messaging host.";
}

std::string firefox_too_large_reply(std::uint32_t length) {
  return "Native application tried to send a message of " + std::to_string(length) +
         " bytes, which exceeds the limit of 1048576 bytes.";
}

constexpr Answers CHROMIUM_ANSWERS{
    .not_found = "Specified native messaging host not found.",
    .forbidden = "Access to the specified native messaging host is forbidden.",
    .blocked = "Access to the native messaging host was disabled by the system administrator.",
    // cmd.exe is started, cannot run a folder, and ends.
    .host_is_folder = "Native host has exited.",
    .too_large_reply = chromium_too_large_reply,
    .start_failed = "Failed to start native messaging host.",
};
// Firefox gives one text for every fault in finding the host, on purpose, so as not to tell an
// add-on why.
constexpr Answers FIREFOX_ANSWERS{
    .not_found = "No such native application com.tarnwick.nmh",
    .forbidden = "No such native application com.tarnwick.nmh",
    .blocked = "No such native application com.tarnwick.nmh",
    .host_is_folder = "No such native application com.tarnwick.nmh",
    .too_large_reply = firefox_too_large_reply,
    // Firefox logs a failed start to its Browser Console; what the add-on then sees is not known.
    .start_failed = "",
};

// A service worker's port has no window: Chrome passes 0 then.
std::vector<std::string> chromium_arguments(std::string_view, std::string_view origin) {
  // The manifest path is left out: a Chromium host learns only the origin of its caller.
  return {std::string(origin), "--parent-window=0"};
}

// Takes the same two parameters as chromium_arguments because both are stored in
// LaunchRules::arguments. Firefox passes both on, the manifest path first.
std::vector<std::string> firefox_arguments(std::string_view manifest, std::string_view addon_id) {
  return {std::string(manifest), std::string(addon_id)};
}

// Through cmd.exe unless the policy NativeHostsExecutablesLaunchDirectly says directly. Chrome
// terminates what it started 2 s after it closed the host's pipes.
constexpr LaunchRules CHROMIUM_LAUNCH{.mode = StartMode::chrome_cmd,
                                      .direct = DirectStart::by_policy,
                                      .direct_mode = StartMode::chrome_direct,
                                      .arguments = chromium_arguments,
                                      .grace = std::chrono::seconds(2)};
// Without the policy, Edge decides "based on a progressive rollout": either way may happen.
constexpr LaunchRules EDGE_LAUNCH{.mode = StartMode::chrome_cmd,
                                  .direct = DirectStart::by_policy_or_choice,
                                  .direct_mode = StartMode::chrome_direct,
                                  .arguments = chromium_arguments,
                                  .grace = std::chrono::seconds(2)};
// Firefox terminates the host's job 3 s after it closed the host's input.
constexpr LaunchRules FIREFOX_LAUNCH{.mode = StartMode::firefox,
                                     .direct = DirectStart::never,
                                     .direct_mode = StartMode::firefox,
                                     .arguments = firefox_arguments,
                                     .grace = std::chrono::seconds(3)};

constexpr std::array<StartFacts, 4> START_FACTS{{
    {StartMode::chrome_cmd, "cmd", "through cmd.exe", true},
    {StartMode::chrome_direct, "direct", "directly", false},
    {StartMode::firefox, "firefox", "directly", false},
    // No browser's: how launchers other than the browsers hand over the host's streams.
    {StartMode::overlapped, "overlapped", "with overlapped handles", false},
}};

// -------------------------------------------------------------------------------------------
// The browsers

constexpr std::array<Browser, 5> BROWSERS{{
    {.name = "Chrome",
     .also = "Vivaldi",
     .unknown = "Vivaldi's users report that Chrome's key works for it; whether Vivaldi reads "
                "SOFTWARE\\Chromium first, and where its policies live, is not known",
     .manifest = CHROMIUM_MANIFEST,
     .vendor_keys = CHROME_KEYS,
     .passes = CHROMIUM_PASSES,
     .values = CHROMIUM_VALUES,
     .policies = CHROME_POLICIES,
     .host_path = CHROMIUM_HOST_PATH,
     .answers = CHROMIUM_ANSWERS,
     .launch = CHROMIUM_LAUNCH},
    {.name = "Chromium",
     .also = "",
     .unknown = "",
     .manifest = CHROMIUM_MANIFEST,
     .vendor_keys = CHROMIUM_KEYS,
     .passes = CHROMIUM_PASSES,
     .values = CHROMIUM_VALUES,
     .policies = CHROMIUM_POLICIES,
     .host_path = CHROMIUM_HOST_PATH,
     .answers = CHROMIUM_ANSWERS,
     .launch = CHROMIUM_LAUNCH},
    {.name = "Edge",
     .also = "",
     .unknown = "",
     .manifest = CHROMIUM_MANIFEST,
     .vendor_keys = EDGE_KEYS,
     .passes = USER_THEN_MACHINE_PASSES,
     .values = CHROMIUM_VALUES,
     .policies = EDGE_POLICIES,
     .host_path = CHROMIUM_HOST_PATH,
     .answers = CHROMIUM_ANSWERS,
     .launch = EDGE_LAUNCH},
    // Built without Google's branding: Chromium's keys and rules, its own policies.
    {.name = "Brave",
     .also = "",
     .unknown = "",
     .manifest = CHROMIUM_MANIFEST,
     .vendor_keys = CHROMIUM_KEYS,
     .passes = CHROMIUM_PASSES,
     .values = CHROMIUM_VALUES,
     .policies = BRAVE_POLICIES,
     .host_path = CHROMIUM_HOST_PATH,
     .answers = CHROMIUM_ANSWERS,
     .launch = CHROMIUM_LAUNCH},
    {.name = "Firefox",
     .also = "Waterfox, Floorp, Zen, LibreWolf, Thunderbird",
     .unknown = "",
     .manifest = FIREFOX_MANIFEST,
     .vendor_keys = MOZILLA_KEYS,
     .passes = USER_THEN_MACHINE_PASSES,
     .values = FIREFOX_VALUES,
     .policies = NO_POLICIES,
     .host_path = FIREFOX_HOST_PATH,
     .answers = FIREFOX_ANSWERS,
     .launch = FIREFOX_LAUNCH},
}};

// "a", "a and b", "a, b and c"
std::string joined_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes in front of a name: with three names, i = 1 adds ", " and i = 2 adds "
    // and ". A single name gets none, and an empty list gives an empty text.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::span<const Browser> browsers() {
  return BROWSERS;
}

const StartFacts& start_facts(StartMode mode) {
  // The result of the search is used without a test for the end, so `mode` must have a row in
  // START_FACTS; otherwise the behaviour is undefined.
  return *std::ranges::find(START_FACTS, mode, &StartFacts::mode);
}

std::span<const ManifestFormat> manifest_formats() {
  return MANIFEST_FORMATS;
}

std::string browsers_reading(const ManifestFormat& format) {
  std::vector<std::string_view> names;
  for (const Browser& browser : BROWSERS) {
    // Compared by name because MANIFEST_FORMATS holds copies of the format constants, so addresses
    // would not match. The chromium format gives "Chrome, Chromium, Edge and Brave".
    if (browser.manifest.name == format.name) names.push_back(browser.name);
  }
  return joined_names(names);
}

std::string full_name(const Browser& browser) {
  if (browser.also.empty()) return std::string(browser.name);
  // Chrome's row gives "Chrome (also Vivaldi)".
  return std::string(browser.name) + " (also " + std::string(browser.also) + ")";
}

std::string host_key(std::string_view vendor_key) {
  return std::string(vendor_key) + "\\NativeMessagingHosts\\" + std::string(HOST_NAME);
}

// Passes are the outer loop, so every vendor key is tried in one root and view before the next
// pass begins. Chromium gets 4 passes times 2 keys, 8 locations; Edge gets 3 times 3, 9; Firefox
// gets 3. The first location is the one to try first.
std::vector<RegLocation> lookup_order(const Browser& browser, bool user_level_hosts) {
  std::vector<RegLocation> order;
  for (const RegistryPass& pass : browser.passes) {
    // Without user-level hosts only the HKLM passes remain: Edge goes from 9 locations to 6.
    if (pass.root == RegRoot::current_user && !user_level_hosts) continue;
    for (std::string_view vendor : browser.vendor_keys) {
      order.push_back({pass.root, pass.view, host_key(vendor)});
    }
  }
  return order;
}

std::vector<std::string_view> install_vendor_keys(const ManifestFormat& format) {
  std::vector<std::string_view> keys;
  for (const Browser& browser : BROWSERS) {
    if (browser.manifest.name != format.name) continue;
    // One key per browser is enough, as its search looks at the first key in each pass. For the
    // chromium format this gives the keys of Chrome, Chromium and Edge; Brave begins with
    // Chromium's, which is already in the list. Every row needs at least one vendor key, since
    // front() of an empty range is undefined.
    const std::string_view first = browser.vendor_keys.front();
    if (std::ranges::find(keys, first) == keys.end()) keys.push_back(first);
  }
  return keys;
}

// The format's name is part of the file name, so the manifests of both formats can lie in one
// folder without overwriting each other.
std::string manifest_file_name(const ManifestFormat& format) {
  return std::string(HOST_NAME) + "." + std::string(format.name) + ".json";
}

// The option comes from the format, so the advice names one that parse_arguments knows. The word
// ID stands for the reader's own value.
std::string install_fix(const ManifestFormat& format) {
  return "run tarnwick_nmh_ctl install " + std::string(format.option) +
         " ID from the folder of tarnwick_nmh.exe";
}

std::string_view root_name(RegRoot root) {
  return root == RegRoot::current_user ? "HKCU" : "HKLM";
}

std::string_view view_name(RegView view) {
  return view == RegView::bits32 ? "32-bit view" : "64-bit view";
}

// The view is not part of the text: the 32-bit and 64-bit locations of one HKLM key read the same,
// and view_name is needed to tell them apart.
std::string key_text(const RegLocation& location) {
  return std::string(root_name(location.root)) + "\\" + location.key;
}

}  // namespace tarnwick
