/*
 * Implements the registry calls on the Windows API, taking UTF-8 text and converting it to and
 * from UTF-16. The reading methods go through open_key, which separates a missing key (nullopt)
 * from one that cannot be opened (an error), and each then decides what a missing key means.
 * Handles are owned by UniqueRegKey and closed before the method returns, so no state is kept
 * between calls.
 */
#include "ctl/registry_win32.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "base/handles_win32.h"
#include "base/wide_text_win32.h"

namespace tarnwick {

namespace {

HKEY root_key(RegRoot root) {
  return root == RegRoot::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Naming the view on every open keeps the result the same whether the program is built for 32 or
// 64 bits.
REGSAM view_flag(RegView view) {
  return view == RegView::bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// Registry functions return their error code instead of setting the thread's last error, so the
// status is what gets converted.
std::unexpected<IoError> failure(LSTATUS status) {
  return std::unexpected(IoError::from_os(static_cast<DWORD>(status)));
}

bool is_missing(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// nullopt when the key is missing.
IoResult<std::optional<UniqueRegKey>> open_key(const RegLocation& location, REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(root_key(location.root), to_wide(location.key).c_str(), 0,
                                         access | view_flag(location.view), &key);
  if (is_missing(status)) return std::nullopt;
  if (status != ERROR_SUCCESS) return failure(status);
  return UniqueRegKey(key);
}

// A string value's text up to its first NUL; the data may lack the NUL or hold an odd byte.
std::wstring string_data(const std::vector<BYTE>& data) {
  // The division drops an odd last byte: 7 bytes give 3 units.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  // c_str() ends in a NUL of its own, so wcslen stops even when the data has none.
  text.resize(std::wcslen(text.c_str()));
  return text;
}

std::wstring expand(const std::wstring& text) {
  std::wstring expanded(text.size() + 64, L'\0');
  for (;;) {
    // The count returned includes the NUL, hence needed - 1 below; when the buffer is too small it
    // is the size to retry with. A text of 10 units starts with 74; if 100 are needed, the second
    // pass fits and leaves 99.
    const DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                                     static_cast<DWORD>(expanded.size()));
    // 0 is a failure: the text stays as it is, as a browser would then read it.
    if (needed == 0) return text;
    if (needed <= expanded.size()) {
      expanded.resize(needed - 1);
      return expanded;
    }
    expanded.resize(needed);
  }
}

}  // namespace

IoResult<std::optional<RegValue>> Win32Registry::read_value(const RegLocation& location,
                                                            std::string_view name) {
  auto key = open_key(location, KEY_QUERY_VALUE);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  const std::wstring value_name = to_wide(name);
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  for (;;) {
    // The call overwrites size, so it is set again on each pass. The first pass has no buffer and
    // only learns the size; a value without data reports 0 there and leaves the loop with data
    // empty.
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegQueryValueExW((*key)->get(), value_name.c_str(), nullptr, &type,
                                              data.empty() ? nullptr : data.data(), &size);
    // A missing value gives nullopt just as a missing key does; key_exists tells the two apart.
    if (is_missing(status)) return std::nullopt;
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.resize(size);  // it may grow between the calls, hence the loop
      continue;
    }
    if (status != ERROR_SUCCESS) return failure(status);
    // The value may have shrunk since it was measured, so only the bytes of this read are kept.
    data.resize(size);
    break;
  }

  RegValue value;
  value.type_code = type;
  // Rounds up where string_data rounds down: 7 bytes count as 4 units.
  value.stored_units = (data.size() + 1) / sizeof(wchar_t);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    const std::wstring text = string_data(data);
    value.type = type == REG_SZ ? RegType::sz : RegType::expand_sz;
    value.text = to_utf8(text);
    value.expanded = type == REG_SZ ? value.text : to_utf8(expand(text));
  } else if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
    // A REG_DWORD of any size but 4 bytes falls to other below, with type_code still holding the
    // stored type.
    value.type = RegType::dword;
    std::memcpy(&value.dword, data.data(), sizeof(DWORD));
  } else {
    value.type = RegType::other;
  }
  return value;
}

IoResult<std::vector<std::string>> Win32Registry::value_names(const RegLocation& location) {
  auto key = open_key(location, KEY_QUERY_VALUE);
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<std::string> names;
  if (!*key) return names;
  DWORD longest = 0;
  if (const LSTATUS status =
          ::RegQueryInfoKeyW((*key)->get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &longest, nullptr, nullptr, nullptr);
      status != ERROR_SUCCESS) {
    return failure(status);
  }
  // The longest length is counted without the NUL, hence one more.
  std::wstring name(longest + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    // Goes in as the room with the NUL and comes back as the length without it, so it must be
    // reset for every name.
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = ::RegEnumValueW((*key)->get(), index, name.data(), &length, nullptr,
                                           nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return failure(status);
    names.push_back(to_utf8(std::wstring_view(name.data(), length)));
  }
  return names;
}

IoResult<std::vector<std::string>> Win32Registry::subkey_names(const RegLocation& location) {
  auto key = open_key(location, KEY_ENUMERATE_SUB_KEYS);
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<std::string> names;
  if (!*key) return names;
  // A key name has at most 255 characters.
  std::wstring name(256, L'\0');
  for (DWORD index = 0;; ++index) {
    // Reset on each pass, since the call replaces it with the length of the name found.
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = ::RegEnumKeyExW((*key)->get(), index, name.data(), &length, nullptr,
                                           nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return failure(status);
    names.push_back(to_utf8(std::wstring_view(name.data(), length)));
  }
  return names;
}

IoResult<bool> Win32Registry::key_exists(const RegLocation& location) {
  // A key that exists but refuses access is an error here, not false.
  auto key = open_key(location, KEY_QUERY_VALUE);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

IoResult<bool> Win32Registry::key_is_empty(const RegLocation& location) {
  auto key = open_key(location, KEY_QUERY_VALUE);
  if (!key) return std::unexpected(std::move(key.error()));
  // delete_key succeeds on a missing key as well, so remove_created_keys can climb past one.
  if (!*key) return true;
  DWORD subkeys = 0;
  DWORD values = 0;
  if (const LSTATUS status =
          ::RegQueryInfoKeyW((*key)->get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr);
      status != ERROR_SUCCESS) {
    return failure(status);
  }
  return subkeys == 0 && values == 0;
}

IoResult<void> Win32Registry::write_string(const RegLocation& location, std::string_view name,
                                           std::string_view value) {
  HKEY raw = nullptr;
  // Opens the key or makes it along with every missing key above it, which is why write_key
  // examines the chain first.
  const LSTATUS created =
      ::RegCreateKeyExW(root_key(location.root), to_wide(location.key).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | view_flag(location.view), nullptr, &raw, nullptr);
  if (created != ERROR_SUCCESS) return failure(created);
  const UniqueRegKey key(raw);
  const std::wstring data = to_wide(value);
  // The size is in bytes and counts the NUL: "abc" is stored as 8.
  const LSTATUS set = ::RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (set != ERROR_SUCCESS) return failure(set);
  return {};
}

IoResult<void> Win32Registry::delete_key(const RegLocation& location) {
  // Deletes one key and its values but refuses a key that has subkeys, so a subkey added after
  // key_is_empty looked is not lost.
  const LSTATUS status = ::RegDeleteKeyExW(root_key(location.root), to_wide(location.key).c_str(),
                                           view_flag(location.view), 0);
  // A key already gone counts as deleted, so a repeated removal succeeds.
  if (status != ERROR_SUCCESS && !is_missing(status)) return failure(status);
  return {};
}

IoResult<bool> Win32Registry::may_write(RegRoot root) {
  // The right itself, not a guess from group membership: without elevation an administrator's
  // filtered token is refused here as any user's is.
  HKEY raw = nullptr;
  // Only opens the key with the rights a write needs and changes nothing.
  const LSTATUS status = ::RegOpenKeyExW(
      root_key(root), L"SOFTWARE", 0, KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_64KEY, &raw);
  // Denial is the answer no; any other error means the question could not be answered.
  if (status == ERROR_ACCESS_DENIED) return false;
  if (status != ERROR_SUCCESS) return failure(status);
  const UniqueRegKey key(raw);
  return true;
}

}  // namespace tarnwick
