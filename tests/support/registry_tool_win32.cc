// tarnwick_test_registry: removes and dumps registry keys for the Windows tests, as described
// in registry_tool.h. Exit status 0 when done, 1 when the registry refused a step, 2 for a bad
// request; the reason goes to standard error.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/std_text_win32.h"
#include "base/wide_text_win32.h"
#include "support/registry_tool.h"

namespace tarnwick::testing::registry_tool {
namespace {

HKEY root_of(const KeyName& key) {
  return key.root == Root::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// The view has to accompany the open and the delete alike. Without the flag, Windows would choose
// the view by the bitness of this program, and the two calls could reach different keys.
REGSAM view_of(const KeyName& key) {
  return key.view == View::bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// The registry functions return their error code directly, so it is passed in rather than fetched
// with GetLastError. A result reads like "cannot open HKCU\Software\X (64-bit view): error 5".
std::string failure(std::string_view what, const KeyName& key, LSTATUS status) {
  return std::string(what) + " " + describe(key) + ": error " + std::to_string(status);
}

// Removes the key with everything below it; a missing key is left as it is.
std::string remove(const KeyName& key) {
  const auto path = to_wide_exact(key.path);
  if (!path) return "not UTF-8: " + describe(key);
  HKEY raw = nullptr;
  LSTATUS status =
      ::RegOpenKeyExW(root_of(key), path->c_str(), 0, KEY_ALL_ACCESS | view_of(key), &raw);
  // An empty string means success throughout these functions, so a key that is already gone counts
  // as removed.
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return failure("cannot open", key, status);
  UniqueRegKey opened(raw);
  // With a null subkey this deletes the values and subkeys but leaves the opened key itself, which
  // is why a separate delete follows.
  status = ::RegDeleteTreeW(opened.get(), nullptr);
  if (status != ERROR_SUCCESS) return failure("cannot empty", key, status);
  // Windows only marks a key for deletion while a handle to it is open, so this one is closed
  // first to let the key go at once.
  opened.reset();
  status = ::RegDeleteKeyExW(root_of(key), path->c_str(), view_of(key), 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return failure("cannot remove", key, status);
  }
  return {};
}

// The key and, down to `depth` levels, every key below it, parents before children.
std::string dump(const KeyName& key, std::optional<int> depth, std::vector<Key>& out) {
  const auto path = to_wide_exact(key.path);
  if (!path) return "not UTF-8: " + describe(key);
  HKEY raw = nullptr;
  LSTATUS status = ::RegOpenKeyExW(root_of(key), path->c_str(), 0, KEY_READ | view_of(key), &raw);
  // This also covers a child that was deleted after its parent listed it: it stays in the parent's
  // subkeys but gets no record.
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return failure("cannot open", key, status);
  const UniqueRegKey opened(raw);

  Key record{key, {}, {}};
  // The longest name and data as the key reports them; another writer may add longer ones
  // meanwhile, so a read that finds its buffer short grows it and tries again.
  DWORD max_subkey = 0;
  DWORD max_name = 0;
  DWORD max_data = 0;
  status = ::RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, nullptr, &max_subkey,
                              nullptr, nullptr, &max_name, &max_data, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return failure("cannot query", key, status);
  // The reported lengths leave out the terminating null, which the call needs room for, hence one
  // character more.
  std::wstring name(max_name + 1, L'\0');
  std::string data(max_data, '\0');
  for (DWORD index = 0;;) {
    // Both sizes go in as capacity and come back as the length used, so they must be set anew for
    // each attempt.
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = ::RegEnumValueW(opened.get(), index, name.data(), &name_size, nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      // Either buffer may be the short one, so both grow: 16 characters become 288. The reported
      // data size matters when the data buffer is empty, since doubling 0 would never help. The
      // index stays put, so the same value is read again.
      name.resize(name.size() * 2 + 256);
      data.resize(std::max<std::size_t>(data.size() * 2, data_size));
      continue;
    }
    if (status != ERROR_SUCCESS) return failure("cannot read the values of", key, status);
    // The buffers are reused and may hold the tail of a longer earlier value, so only the returned
    // lengths are taken.
    record.values.push_back(
        {to_utf8(std::wstring_view(name.data(), name_size)), type, data.substr(0, data_size)});
    ++index;
  }
  std::wstring subkey(max_subkey + 1, L'\0');
  for (DWORD index = 0;;) {
    DWORD size = static_cast<DWORD>(subkey.size());
    status = ::RegEnumKeyExW(opened.get(), index, subkey.data(), &size, nullptr, nullptr, nullptr,
                             nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      subkey.resize(subkey.size() * 2 + 256);
      continue;
    }
    if (status != ERROR_SUCCESS) return failure("cannot list the subkeys of", key, status);
    record.subkeys.push_back(to_utf8(std::wstring_view(subkey.data(), size)));
    ++index;
  }
  // The names are copied before the record is moved away. A reference into the output list would
  // not do either, because the recursive calls append to that list and may relocate its elements.
  const std::vector<std::string> subkeys = record.subkeys;
  out.push_back(std::move(record));
  // An empty optional never equals 0, so a dump without a depth goes on to the lowest level.
  if (depth == 0) return {};
  for (const std::string& child : subkeys) {
    KeyName below{key.root, key.view, key.path + "\\" + child};
    // With depth 1 on A, which holds B, which holds C, A is recorded, then B with depth 0; C
    // appears only as a name among B's subkeys.
    if (auto error = dump(below, depth ? std::optional(*depth - 1) : std::nullopt, out);
        !error.empty()) {
      return error;
    }
  }
  return {};
}

// Standard input to its end; should a read fail, the parser judges what arrived before.
std::string read_all(HANDLE input) {
  HandleStream stream(input);
  std::string text;
  (void)read_to_end(stream, text);
  return text;
}

int run() {
  const HANDLE error_output = ::GetStdHandle(STD_ERROR_HANDLE);
  const auto request = parse_request(read_all(::GetStdHandle(STD_INPUT_HANDLE)));
  if (!request) {
    (void)write_std_text(error_output, "tarnwick_test_registry: " + request.error() +
                                           "\nusage: tarnwick_test_registry < REQUEST.json\n");
    return 2;
  }
  for (const KeyName& key : request->remove) {
    if (auto error = remove(key); !error.empty()) {
      (void)write_std_text(error_output, "tarnwick_test_registry: " + error + "\n");
      return 1;
    }
  }
  std::vector<Key> keys;
  for (const DumpRequest& wanted : request->dump) {
    if (auto error = dump(wanted.key, wanted.depth, keys); !error.empty()) {
      (void)write_std_text(error_output, "tarnwick_test_registry: " + error + "\n");
      return 1;
    }
  }
  (void)write_std_text(::GetStdHandle(STD_OUTPUT_HANDLE), render(keys));
  return 0;
}

}  // namespace
}  // namespace tarnwick::testing::registry_tool

int main() {
  return tarnwick::testing::registry_tool::run();
}
