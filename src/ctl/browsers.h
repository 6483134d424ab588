#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/system.h"

namespace tarnwick {

// One pass of a browser's registry search: a root in a view.
struct RegistryPass {
  RegRoot root;
  RegView view;
};

// How one browser finds a host on Windows.
struct Browser {
  std::string_view name;  // "Chrome"
  Family family;
  // The vendor keys below the root, searched in this order within each pass, e.g.
  // "SOFTWARE\\Google\\Chrome"; the host's key is VENDOR\NativeMessagingHosts\NAME.
  std::span<const std::string_view> vendor_keys;
  std::span<const RegistryPass> passes;
  // Chromium family: where its policies live, in HKLM and then HKCU.
  std::string_view policy_key;
};

// Chrome, Chromium, Edge and Firefox.
[[nodiscard]] std::span<const Browser> browsers();

// The keys the browser reads, in its order. `user_level_hosts` false (a Chromium policy) drops
// the HKCU passes.
[[nodiscard]] std::vector<RegLocation> lookup_order(const Browser& browser, bool user_level_hosts);

// VENDOR\NativeMessagingHosts\com.tarnwick.nmh
[[nodiscard]] std::string host_key(std::string_view vendor_key);

// The keys install writes for a family, one per vendor: the first key each browser reads.
[[nodiscard]] std::vector<std::string_view> install_vendor_keys(Family family);

// What the browser shows the extension when it finds no usable host.
[[nodiscard]] std::string not_found_answer(Family family);
// Chromium: when the host is found but its origins let no extension in.
inline constexpr std::string_view FORBIDDEN_ANSWER =
    "Access to the specified native messaging host is forbidden.";
inline constexpr std::string_view POLICY_ANSWER =
    "Access to the native messaging host was disabled by the system administrator.";
inline constexpr std::string_view EXITED_ANSWER = "Native host has exited.";

// "HKCU" or "HKLM"
[[nodiscard]] std::string_view root_name(RegRoot root);
// "32-bit view" or "64-bit view"
[[nodiscard]] std::string_view view_name(RegView view);
// "HKCU\KEY" as reg.exe takes it.
[[nodiscard]] std::string key_text(const RegLocation& location);

}  // namespace tarnwick
