#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/manifest_format.h"
#include "ctl/system.h"

namespace tarnwick {

// What the program knows of the browsers: each browser is one row of data, and the commands,
// the check, the probes, the usage text and the messages ask the row. Browsers that share a
// behaviour share the record that describes it.

// One pass of a browser's registry search: a root in a view.
struct RegistryPass {
  RegRoot root;
  RegView view;
};

// How a browser reads the default value of a host key.
struct ValueRules {
  // REG_EXPAND_SZ is read with its variables expanded; otherwise the key is passed over.
  bool expands_expand_sz;
  // The longest value in UTF-16 units, NUL included, that the browser reads; 0 for no limit.
  std::size_t max_units;
  // '/' in the value is read as '\'.
  bool slashes_are_backslashes;
  // An empty value ends the search as a path (which is then not absolute), rather than being
  // passed over.
  bool empty_is_a_path;
};

// Where a browser's enterprise policies live and which of them touch the host.
struct PolicyRules {
  std::string_view key;  // below HKLM and HKCU; "" when the browser reads none
};

// What the browser does with the path of the host that its manifest names.
struct HostPathRules {
  // A link (a reparse point) is refused, as if the file did not exist.
  bool refuses_reparse_point;
};

// The texts the browser gives the extension.
struct Answers {
  std::string_view not_found;
  std::string_view forbidden;  // the host is found, but this extension may not use it
  std::string_view blocked;    // a policy blocks the host
  std::string_view host_is_folder;
  // The host announced a reply of `length` bytes, over the 1 MiB that the browser takes.
  std::string (*too_large_reply)(std::uint32_t length);
  // Windows refuses to start the host, or cmd.exe; "" where the text is not known.
  std::string_view start_failed;
};

// How a browser chooses its way of starting a host.
enum class DirectStart : std::uint8_t {
  never,      // always its `mode`
  by_policy,  // directly when NativeHostsExecutablesLaunchDirectly is on; else its `mode`
  // As by_policy while the policy is set; without it, the browser chooses either way.
  by_policy_or_choice,
};

// How the browser starts and stops a host.
struct LaunchRules {
  StartMode mode;
  DirectStart direct;
  // The way it starts a host directly, where `direct` lets it; `mode` where it never does.
  StartMode direct_mode;
  // The arguments after the host's path, from the manifest's path and the caller.
  std::vector<std::string> (*arguments)(std::string_view manifest, std::string_view caller);
  // How long the browser lets the host run once it has closed the host's input; then it ends
  // what it started by force.
  std::chrono::milliseconds grace;
};

// What the report says of each way to start a host.
struct StartFacts {
  StartMode mode;
  std::string_view name;  // for --json: "cmd", "direct", "firefox"
  std::string_view how;   // "through cmd.exe"
  // cmd.exe writes to the host's standard error as well, its own complaints included.
  bool stderr_shared_with_cmd;
};
[[nodiscard]] const StartFacts& start_facts(StartMode mode);

struct Browser {
  std::string_view name;  // "Chrome"
  // Other products that read the same keys by the same rules, for the report: "" or
  // "Waterfox, Floorp".
  std::string_view also;
  // What is not known of how this browser or one of `also` finds a host; "" when all is.
  std::string_view unknown;
  const ManifestFormat& manifest;
  // The vendor keys below each root, searched in this order within each pass, e.g.
  // "SOFTWARE\\Google\\Chrome"; the host's key is VENDOR\NativeMessagingHosts\NAME.
  std::span<const std::string_view> vendor_keys;
  std::span<const RegistryPass> passes;
  const ValueRules& values;
  const PolicyRules& policies;
  const HostPathRules& host_path;
  const Answers& answers;
  const LaunchRules& launch;
};

// Every browser, in the order of the report.
[[nodiscard]] std::span<const Browser> browsers();
// Every manifest format, in the order install writes them.
[[nodiscard]] std::span<const ManifestFormat> manifest_formats();

// The browsers that read the format, by name: "Chrome, Chromium, Edge and Brave".
[[nodiscard]] std::string browsers_reading(const ManifestFormat& format);

// The browser's name with the products it also covers: "Firefox (also Waterfox, Floorp)".
[[nodiscard]] std::string full_name(const Browser& browser);

// The keys the browser reads, in its order. `user_level_hosts` false (a policy) drops the
// HKCU passes.
[[nodiscard]] std::vector<RegLocation> lookup_order(const Browser& browser, bool user_level_hosts);

// VENDOR\NativeMessagingHosts\com.tarnwick.nmh
[[nodiscard]] std::string host_key(std::string_view vendor_key);

// The vendor keys install writes for a format: the first key of each browser that reads it.
[[nodiscard]] std::vector<std::string_view> install_vendor_keys(const ManifestFormat& format);

// com.tarnwick.nmh.chromium.json
[[nodiscard]] std::string manifest_file_name(const ManifestFormat& format);

// "run tarnwick_nmh_ctl install --chrome ID from the folder of tarnwick_nmh.exe"
[[nodiscard]] std::string install_fix(const ManifestFormat& format);

// "HKCU" or "HKLM"
[[nodiscard]] std::string_view root_name(RegRoot root);
// "32-bit view" or "64-bit view"
[[nodiscard]] std::string_view view_name(RegView view);
// "HKCU\KEY" as reg.exe takes it.
[[nodiscard]] std::string key_text(const RegLocation& location);

}  // namespace tarnwick
