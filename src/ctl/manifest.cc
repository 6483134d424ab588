#include "ctl/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ctl/extension_id.h"
#include "ctl/report_text.h"

namespace tarnwick {

namespace {

constexpr std::string_view ORIGIN_SCHEME = "chrome-extension://";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const std::string REINSTALL_FIX = "run tarnwick_nmh_ctl install again: it rewrites the manifest";

std::unexpected<FieldFault> fault(std::string what, std::string fix = REINSTALL_FIX) {
  return std::unexpected(FieldFault{std::move(what), std::move(fix)});
}

// A string member, or null when it is missing or of another type.
const std::string* string_member(const JsonValue& document, const char* member) {
  const auto found = document.find(member);
  if (found == document.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

std::string manifest_file_name(Family family) {
  return std::string(HOST_NAME) + (family == Family::chromium ? ".chromium.json" : ".firefox.json");
}

std::string chrome_origin(std::string_view extension_id) {
  return std::string(ORIGIN_SCHEME) + std::string(extension_id) + "/";
}

std::string manifest_text(Family family, std::string_view host_path,
                          std::span<const std::string> ids) {
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  for (const std::string& id : ids) {
    allowed.push_back(family == Family::chromium ? chrome_origin(id) : id);
  }
  nlohmann::ordered_json manifest{
      {"name", HOST_NAME},
      {"description", HOST_DESCRIPTION},
      {"path", host_path},
      {"type", "stdio"},
  };
  manifest[family == Family::chromium ? "allowed_origins" : "allowed_extensions"] = allowed;
  // Notepad and the other Windows tools show CRLF lines best; a JSON string holds no raw line
  // break, so every '\n' here is between tokens.
  std::string text;
  for (const char c :
       manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict)) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  text += "\r\n";
  return text;
}

bool is_chromium_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

bool is_firefox_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) { return is_word_char(c) || c == '.'; });
}

std::string origin_pattern_fault(std::string_view pattern) {
  if (pattern == "<all_urls>") return "matches every URL, which is not allowed";
  const auto separator = pattern.find("://");
  if (separator == std::string_view::npos) return "has no \"://\" after a scheme";
  if (pattern.substr(0, separator + 3) != ORIGIN_SCHEME) {
    return "has a scheme other than chrome-extension";
  }
  const std::string_view rest = pattern.substr(separator + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "has no path: it must end in \"/\"";
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return "names no extension";
  if (host == "*" || host.starts_with("*.")) return "matches many extensions, which is not allowed";
  if (host.find('*') != std::string_view::npos) return "holds a '*' inside the extension ID";
  return "";
}

std::expected<ManifestFields, FieldFault> check_manifest_fields(Family family,
                                                                const JsonValue& document,
                                                                std::string_view name) {
  if (!document.is_object()) return fault("the JSON document is not an object");

  const std::string* manifest_name = string_member(document, "name");
  if (manifest_name == nullptr) return fault("\"name\" is missing or not a string");
  const bool valid_name = family == Family::chromium ? is_chromium_host_name(*manifest_name)
                                                     : is_firefox_host_name(*manifest_name);
  if (!valid_name || *manifest_name != name) {
    return fault("\"name\" is " + in_quotes(*manifest_name) + ", not " + in_quotes(name));
  }

  const std::string* description = string_member(document, "description");
  if (description == nullptr) return fault("\"description\" is missing or not a string");
  if (family == Family::chromium && description->empty()) return fault("\"description\" is empty");

  const std::string* type = string_member(document, "type");
  if (type == nullptr || *type != "stdio") return fault("\"type\" is not \"stdio\"");

  const std::string* path = string_member(document, "path");
  if (path == nullptr || path->empty()) return fault("\"path\" is missing or empty");

  const char* list_name = family == Family::chromium ? "allowed_origins" : "allowed_extensions";
  const auto list = document.find(list_name);
  if (list == document.end() || !list->is_array()) {
    return fault(std::string("\"") + list_name + "\" is missing or not a list");
  }
  ManifestFields fields{*path, {}};
  for (const JsonValue& entry : *list) {
    if (!entry.is_string()) {
      return fault(std::string("\"") + list_name + "\" holds a value that is not a string");
    }
    const std::string& text = entry.get_ref<const std::string&>();
    if (family == Family::chromium) {
      if (std::string why = origin_pattern_fault(text); !why.empty()) {
        return fault("the origin " + in_quotes(text) + " in \"allowed_origins\" " + why,
                     "write each origin as \"chrome-extension://ID/\", or " + REINSTALL_FIX);
      }
    }
    fields.callers.push_back(text);
  }
  if (fields.callers.empty()) {
    FieldFault empty{std::string("\"") + list_name + "\" is empty: no extension may use the host",
                     family == Family::chromium
                         ? "run tarnwick_nmh_ctl install --chrome ID with the extension's ID"
                         : "run tarnwick_nmh_ctl install --firefox ID with the add-on's ID",
                     family == Family::chromium};
    return std::unexpected(std::move(empty));
  }
  return fields;
}

}  // namespace tarnwick
