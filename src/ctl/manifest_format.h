#pragma once

#include <span>
#include <string>
#include <string_view>

#include "wire/messages.h"

namespace tarnwick {

// The record of a manifest format, below the browser table whose rows point at it.

// The manifest a browser reads, and what install writes for it. Install writes one manifest
// file per format, beside the host, for every browser that reads that format.
struct ManifestFormat {
  std::string_view name;     // "chromium": the file com.tarnwick.nmh.chromium.json
  std::string_view option;   // "--chrome": install --chrome ID, uninstall --chrome
  std::string_view id_kind;  // "extension ID"
  std::string_view id_rule;  // how a valid ID looks, for the usage text and a refusal
  bool (*valid_id)(std::string_view id);
  // The entry of the allowed list that install writes for an ID.
  std::string (*allowed_entry)(std::string_view id);
  std::string_view allowed_member;  // "allowed_origins"
  // The browser's JSON reader; a refusal is InvalidData saying why.
  IoResult<JsonValue> (*parse)(std::string_view text);
  bool (*valid_host_name)(std::string_view name);
  bool description_may_be_empty;
  // Why the browser refuses an entry of the allowed list, "" when it takes it; null when it
  // takes every string.
  std::string (*entry_fault)(std::string_view entry);
  // The caller that an accepted entry lets in, which the host is started with; "" for an entry
  // that matches no extension.
  std::string (*caller_of_entry)(std::string_view entry);
  // An allowed list that lets no extension in: the host is found, but no extension may use it,
  // which the browser answers with its `forbidden` text.
  bool empty_list_is_forbidden;
  // Every member the browser takes, which refuses a file with any other; empty when it passes
  // over members it does not know.
  std::span<const std::string_view> members;
};

// The rules the formats' fields point at, which manifest.cc defines beside the field rules that
// apply them.

// "chrome-extension://ID/"
[[nodiscard]] std::string chrome_origin(std::string_view extension_id);

// Chromium: not empty, only a-z 0-9 . _, no dot at either end, no two dots in a row.
[[nodiscard]] bool is_chromium_host_name(std::string_view name);
// Firefox: words of letters, digits and _ joined by single dots.
[[nodiscard]] bool is_firefox_host_name(std::string_view name);

// One entry of allowed_origins, as Chromium reads it: "" when it is accepted, else why not.
[[nodiscard]] std::string origin_pattern_fault(std::string_view pattern);
// One entry of allowed_extensions, as Firefox reads it: "" when it is an add-on ID, else why not.
[[nodiscard]] std::string addon_id_fault(std::string_view entry);

}  // namespace tarnwick
