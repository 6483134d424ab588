#pragma once

// The Windows tests' registry helper: one run removes and dumps any number of keys, in either
// view, so that a snapshot costs one Wine process instead of one per key. It reads a request
// as JSON on standard input and writes what it found as JSON on standard output:
//
//   {"remove": [KEY...], "dump": [KEY...]}        KEY: {"root": "HKCU" | "HKLM",
//                                                       "view": 64 | 32, "key": "Software\\X",
//                                                       "depth": N (dump only; default: all)}
//   {"keys": [{"root", "view", "key", "values": [{"name", "type", "data"}], "subkeys": [...]}]}
//
// Removals come first. A missing key is no error: it is not removed and not listed. `data` is
// the value's bytes in hex, exactly as stored; `depth` 0 lists the key's values and the names
// of its subkeys only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing::registry_tool {

enum class Root { current_user, local_machine };
enum class View { bits64, bits32 };

struct KeyName {
  Root root = Root::current_user;
  View view = View::bits64;
  std::string path;  // below the root, UTF-8
};

struct DumpRequest {
  KeyName key;
  std::optional<int> depth;  // nullopt: every level
};

struct Request {
  std::vector<KeyName> remove;
  std::vector<DumpRequest> dump;
};

struct Value {
  std::string name;  // UTF-8; empty for the default value
  std::uint32_t type = 0;
  std::string data;  // the stored bytes
};

struct Key {
  KeyName name;
  std::vector<Value> values;
  std::vector<std::string> subkeys;
};

// The request, or what is wrong with it.
[[nodiscard]] std::expected<Request, std::string> parse_request(std::string_view json);

[[nodiscard]] std::string render(const std::vector<Key>& keys);

// "HKLM\\Software\\X (32-bit view)", for messages.
[[nodiscard]] std::string describe(const KeyName& key);

}  // namespace tarnwick::testing::registry_tool
