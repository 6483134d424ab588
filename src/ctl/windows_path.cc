#include "ctl/windows_path.h"

#include <algorithm>

#include "base/utf16.h"

namespace tarnwick {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_absolute_path(std::string_view path) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    return true;
  }
  // "\folder" and "C:name" fail both tests, since they depend on the current drive or folder.
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
         !is_separator(path[2]);
}

// The result views the caller's text and must not outlive it; "C:\a" gives "C:", without the
// separator.
std::string_view parent_folder(std::string_view path) {
  const auto last = path.find_last_of("\\/");
  return last == std::string_view::npos ? std::string_view() : path.substr(0, last);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder gives the name alone, as a leading separator would move it to the drive's
  // root.
  if (!path.empty() && !is_separator(path.back())) path.push_back('\\');
  path += name;
  return path;
}

std::string with_backslashes(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '/', '\\');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view path) {
    std::string out = ascii_lower(with_backslashes(path));
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
  };
  return normal(a) == normal(b);
}

std::size_t utf16_length(std::string_view text) {
  return utf8_to_utf16_lossy(text).size();
}

}  // namespace tarnwick
