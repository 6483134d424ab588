/*
 * Translates between the helper's JSON and its plain structs without touching the registry itself.
 * A request is checked member by member, with the key fields of an item handled in one place for
 * removals and dumps alike, and the first fault ends the parse with a message instead of a partial
 * request. On the way back, the collected keys become one line of JSON, with value bytes turned
 * into hex.
 */
#include "support/registry_tool.h"

#include <nlohmann/json.hpp>

namespace tarnwick::testing::registry_tool {

namespace {

using Json = nlohmann::json;

std::expected<KeyName, std::string> parse_key(const Json& item) {
  if (!item.is_object()) return std::unexpected("each key must be an object");
  KeyName key;
  const auto root = item.find("root");
  if (root == item.end() || !root->is_string()) return std::unexpected("a key needs its \"root\"");
  if (*root == "HKCU") {
    key.root = Root::current_user;
  } else if (*root == "HKLM") {
    key.root = Root::local_machine;
  } else {
    return std::unexpected("\"root\" must be HKCU or HKLM, not " + root->dump());
  }
  const auto view = item.find("view");
  // The integer test comes first, so 64.0 or "64" is refused although it looks like a valid view.
  if (view == item.end() || !view->is_number_integer() || (*view != 64 && *view != 32)) {
    return std::unexpected("\"view\" must be 64 or 32");
  }
  key.view = *view == 32 ? View::bits32 : View::bits64;
  const auto path = item.find("key");
  if (path == item.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    return std::unexpected("a key needs a non-empty \"key\" below its root");
  }
  key.path = path->get<std::string>();
  return key;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, the byte 0xFF would be -1 and index outside the digits; as unsigned it
    // gives 15 and 15, so "ff".
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view json) {
  // With exceptions switched off, malformed text yields a discarded value, which the next check
  // turns into an ordinary error.
  const Json document = Json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected("the request is not a JSON object");
  }
  Request request;
  // The library hands out members sorted by name, not as written. That does no harm because
  // removals and dumps go to separate lists; within a list the request's order is kept. An empty
  // object gives an empty request.
  for (const auto& [member, items] : document.items()) {
    if (member != "remove" && member != "dump") {
      return std::unexpected("unknown member \"" + member + "\"");
    }
    if (!items.is_array()) return std::unexpected("\"" + member + "\" must be a list");
    for (const auto& item : items) {
      auto key = parse_key(item);
      if (!key) return std::unexpected(key.error());
      if (member == "remove") {
        request.remove.push_back(std::move(*key));
        // A removal takes the whole key, so its item is finished here and a depth in it is not
        // looked at.
        continue;
      }
      DumpRequest dump{std::move(*key), std::nullopt};
      if (const auto depth = item.find("depth"); depth != item.end()) {
        if (!depth->is_number_integer() || *depth < 0) {
          return std::unexpected("\"depth\" must be a whole number from 0");
        }
        dump.depth = depth->get<int>();
      }
      request.dump.push_back(std::move(dump));
    }
  }
  return request;
}

std::string render(const std::vector<Key>& keys) {
  Json out = Json::array();
  for (const Key& key : keys) {
    Json values = Json::array();
    for (const Value& value : key.values) {
      // A braced list of pairs that start with a string becomes a JSON object. The data goes out
      // as hex because a JSON string cannot carry arbitrary bytes.
      values.push_back({{"name", value.name}, {"type", value.type}, {"data", hex(value.data)}});
    }
    out.push_back({{"root", key.name.root == Root::current_user ? "HKCU" : "HKLM"},
                   {"view", key.name.view == View::bits32 ? 32 : 64},
                   {"key", key.name.path},
                   {"values", std::move(values)},
                   {"subkeys", key.subkeys}});
  }
  // Names that are not valid UTF-16 come out with replacement characters, not as an error.
  return Json{{"keys", std::move(out)}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string describe(const KeyName& key) {
  return std::string(key.root == Root::current_user ? "HKCU\\" : "HKLM\\") + key.path +
         (key.view == View::bits32 ? " (32-bit view)" : " (64-bit view)");
}

}  // namespace tarnwick::testing::registry_tool
