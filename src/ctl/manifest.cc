/*
 * Writes the manifest that lets a browser start the host, and checks the fields of one already
 * parsed. ManifestFormat carries what differs between browsers, as data and as functions, so
 * manifest_text and check_manifest_fields need no branch for a particular browser. The check stops
 * at the first fault and returns it with a fix to offer; a good document yields the host's path
 * and the callers. An entry check answers "" for a good entry, or else the end of a sentence that
 * begins with the quoted entry.
 */
#include "ctl/manifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/origin_scheme.h"
#include "base/utf16.h"
#include "ctl/extension_id.h"
#include "ctl/step.h"

namespace tarnwick {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const std::string REINSTALL_FIX = "run tarnwick_nmh_ctl install again: it rewrites the manifest";

// In an origin pattern, after the ID: any port, the one port Chromium takes.
constexpr std::string_view ANY_PORT = ":*";
// What Chromium refuses in the ID of an origin pattern, besides control characters and the
// characters that the pattern's own rules give a meaning ('*', '%', '@', ':').
constexpr std::string_view NOT_IN_HOSTS = "#<>?[\\]^|";

// Sets the text and the fix only. The empty-list fault has a third field to fill, so
// check_manifest_fields builds that one itself.
std::unexpected<FieldFault> fault(std::string what, std::string fix = REINSTALL_FIX) {
  return std::unexpected(FieldFault{std::move(what), std::move(fix)});
}

// A string member, or null when it is missing or of another type.
const std::string* string_member(const JsonValue& document, const char* member) {
  const auto found = document.find(member);
  if (found == document.end() || !found->is_string()) return nullptr;
  // The pointer leads into `document`, so it holds only while the document lives and is not
  // changed.
  return &found->get_ref<const std::string&>();
}

std::string quoted_member(std::string_view member) {
  return "\"" + std::string(member) + "\"";
}

}  // namespace

std::string chrome_origin(std::string_view extension_id) {
  return std::string(CHROME_EXTENSION_SCHEME) + std::string(extension_id) + "/";
}

IoResult<std::string> manifest_text(const ManifestFormat& format, std::string_view host_path,
                                    std::span<const std::string> ids) {
  // Checked before the JSON is built, because the replacing writer below would quietly alter a
  // path that is not UTF-8, and the manifest would name another file.
  if (!utf8_to_utf16(host_path)) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidData, "the host's path " + in_quotes(host_path) + " is not UTF-8"));
  }
  // ordered_json keeps members in the order they are added; the plain type would sort them by
  // name.
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  for (const std::string& id : ids) allowed.push_back(format.allowed_entry(id));
  nlohmann::ordered_json manifest{
      {"name", HOST_NAME},
      {"description", HOST_DESCRIPTION},
      {"path", host_path},
      {"type", "stdio"},
  };
  manifest[std::string(format.allowed_member)] = allowed;
  // Notepad and the other Windows tools show CRLF lines best; a JSON string holds no raw line
  // break, so every '\n' here is between tokens. Every text was checked to be UTF-8, so the
  // replacing handler never replaces anything: it only keeps the writer from throwing.
  std::string text;
  for (const char c :
       manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  // dump ends without a line break, so the last line gets its own here.
  text += "\r\n";
  return text;
}

bool is_chromium_host_name(std::string_view name) {
  // The empty test has to come first, since front() and back() need a character.
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// Takes capital letters as well: "Com.example" passes here and fails is_chromium_host_name.
bool is_firefox_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) { return is_word_char(c) || c == '.'; });
}

std::string origin_pattern_fault(std::string_view pattern) {
  // Tested first because it holds no "://" and would otherwise be reported as lacking one.
  if (pattern == "<all_urls>") return "matches every URL, which is not allowed";
  const auto separator = pattern.find("://");
  if (separator == std::string_view::npos) return "has no \"://\" after a scheme";
  // Chromium takes the scheme "*" too, which matches no extension.
  const std::string_view scheme = pattern.substr(0, separator + 3);
  if (scheme != CHROME_EXTENSION_SCHEME && scheme != "*://") {
    return "has a scheme other than chrome-extension";
  }
  const std::string_view rest = pattern.substr(separator + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "has no path: it must end in \"/\"";
  std::string_view host = rest.substr(0, slash);
  // Taken off before the tests for '*' and ':', which would refuse it. "abc:*" becomes "abc",
  // "abc:80" stays and is refused for its port, and ":*" alone leaves no ID.
  if (host.ends_with(ANY_PORT)) host.remove_suffix(ANY_PORT.size());
  if (host.empty()) return "names no extension";
  if (host == "*" || host.starts_with("*.")) return "matches many extensions, which is not allowed";
  // Looked for before ':', so "user:word@abc" is reported for its user name and not for a port.
  if (host.find('@') != std::string_view::npos) return "holds a user name, which is not allowed";
  if (host.find(':') != std::string_view::npos) {
    return "has a port, which is not allowed (only \":*\", any port, is)";
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '*') return "holds a '*' inside the extension ID";
    // Two characters must follow the '%'. In "ab%4" i is 2 and i + 2 reaches the size 4, so it is
    // refused without reading past the end; "ab%41" goes on to the hex test.
    if (c == '%' &&
        (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2]))) {
      return "holds a '%' that does not start an escape";
    }
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return "holds a control character inside the extension ID";
    }
    if (NOT_IN_HOSTS.find(c) != std::string_view::npos) {
      return std::string("holds a '") + c + "', which an extension ID cannot hold";
    }
  }
  return "";
}

std::string addon_id_fault(std::string_view entry) {
  return has_firefox_addon_id_form(entry) ? "" : "is not an add-on ID (name@domain or {GUID})";
}

std::expected<ManifestFields, FieldFault> check_manifest_fields(const ManifestFormat& format,
                                                                const JsonValue& document,
                                                                std::string_view name) {
  if (!document.is_object()) return fault("the JSON document is not an object");

  const std::string* manifest_name = string_member(document, "name");
  if (manifest_name == nullptr) return fault("\"name\" is missing or not a string");
  if (!format.valid_host_name(*manifest_name) || *manifest_name != name) {
    return fault("\"name\" is " + in_quotes(*manifest_name) + ", not " + in_quotes(name));
  }

  const std::string* description = string_member(document, "description");
  if (description == nullptr) return fault("\"description\" is missing or not a string");
  if (!format.description_may_be_empty && description->empty()) {
    return fault("\"description\" is empty");
  }

  const std::string* type = string_member(document, "type");
  if (type == nullptr || *type != "stdio") return fault("\"type\" is not \"stdio\"");

  const std::string* path = string_member(document, "path");
  if (path == nullptr || path->empty()) return fault("\"path\" is missing or empty");

  const std::string member = quoted_member(format.allowed_member);
  const auto list = document.find(std::string(format.allowed_member));
  if (list == document.end() || !list->is_array()) {
    return fault(member + " is missing or not a list");
  }
  ManifestFields fields{*path, {}};
  for (const JsonValue& entry : *list) {
    if (!entry.is_string()) return fault(member + " holds a value that is not a string");
    const std::string& text = entry.get_ref<const std::string&>();
    // A format without an entry check takes any string here. With one, a single bad entry fails
    // the whole manifest.
    if (format.entry_fault != nullptr) {
      if (std::string why = format.entry_fault(text); !why.empty()) {
        return fault("the entry " + in_quotes(text) + " in " + member + " " + why,
                     "write each entry as " + quoted_member(format.allowed_entry("ID")) + ", or " +
                         REINSTALL_FIX);
      }
    }
    // An entry can pass the check and still name no caller; it is passed over, and becomes a fault
    // only when no entry names one.
    if (std::string caller = format.caller_of_entry(text); !caller.empty()) {
      fields.callers.push_back(std::move(caller));
    }
  }
  if (fields.callers.empty()) {
    const std::string why = list->empty() ? " is empty" : " names no extension";
    // Filled in directly to pass on whether this format forbids an empty list, which fault() has
    // no parameter for.
    return std::unexpected(FieldFault{member + why + ": no extension may use the host",
                                      "run tarnwick_nmh_ctl install " + std::string(format.option) +
                                          " ID with the " + std::string(format.id_kind),
                                      format.empty_list_is_forbidden});
  }
  // An empty format.members sets no limit. The test comes last, so a fault in a required member is
  // told before a member that does not belong.
  for (const auto& [member_name, value] : document.items()) {
    if (!format.members.empty() &&
        std::ranges::find(format.members, member_name) == format.members.end()) {
      return fault("the member " + in_quotes(member_name) +
                       " is not one of this browser's manifest members: it refuses the file",
                   "remove " + in_quotes(member_name) + ", or " + REINSTALL_FIX);
    }
  }
  return fields;
}

}  // namespace tarnwick
