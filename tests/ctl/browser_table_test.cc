// The browser table is the one place the program knows the browsers; what the Windows tests and
// the MSI packages know of them is held against it here, so that neither can drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/fake_system.h"

namespace tarnwick::browser_table_test {
namespace {

using testing::lower;

// Returns the bytes as they are, line ends included. A file that cannot be opened gives an empty
// string, not an error, so each caller asserts that the text is not empty.
std::string file_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> lowered(std::vector<std::string> keys) {
  for (std::string& key : keys) key = lower(key);
  return keys;
}

// The host's key below each vendor key that install writes for the format, in the table's order.
// Lower case, because the registry ignores case in key names and the files compared here may spell
// them otherwise.
std::vector<std::string> install_keys(const ManifestFormat& format) {
  std::vector<std::string> keys;
  for (std::string_view vendor : install_vendor_keys(format)) keys.push_back(host_key(vendor));
  return lowered(keys);
}

TEST(BrowserTable, TheWindowsTestsKnowTheBrowsersAsTheTableDoes) {
  const std::string text = file_text(TARNWICK_BROWSERS_JSON);
  ASSERT_FALSE(text.empty()) << "cannot read " << TARNWICK_BROWSERS_JSON;
  const JsonValue tests = JsonValue::parse(text);

  // The comparison goes by position: the JSON must list the browsers in the table's order, and the
  // same number of them, or the index below would reach past its end.
  const auto table = browsers();
  ASSERT_EQ(tests["browsers"].size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Browser& browser = table[i];
    const JsonValue& known = tests["browsers"][i];
    SCOPED_TRACE(std::string(browser.name));
    EXPECT_EQ(known["name"], browser.name);
    EXPECT_EQ(known["format"], browser.manifest.name);
    EXPECT_EQ(lower(known["key"].get<std::string>()), lower(host_key(browser.vendor_keys.front())));
    EXPECT_EQ(lower(known["policies"].get<std::string>()), lower(browser.policies.key));
  }
  for (const ManifestFormat& format : manifest_formats()) {
    SCOPED_TRACE(std::string(format.name));
    EXPECT_EQ(lowered(tests["installed_keys"][std::string(format.name)]), install_keys(format));
  }
  // Every key the program reads lies below a vendor key that the tests clean and compare.
  const std::vector<std::string> vendors = lowered(tests["vendor_keys"]);
  // The backslash keeps a vendor key from covering a neighbour whose name merely starts alike:
  // software\google covers software\google\chrome, not software\googleother. The vendor key itself
  // counts as covered.
  const auto covered = [&](std::string_view key) {
    return std::ranges::any_of(vendors, [&](const std::string& vendor) {
      return lower(key).starts_with(vendor + "\\") || lower(key) == vendor;
    });
  };
  for (const Browser& browser : table) {
    for (std::string_view vendor : browser.vendor_keys) EXPECT_TRUE(covered(vendor)) << vendor;
    if (!browser.policies.key.empty()) {
      EXPECT_TRUE(covered(browser.policies.key)) << browser.policies.key;
    }
  }
}

TEST(BrowserTable, TheMsiWritesTheKeysInstallWrites) {
  const std::string wxs = file_text(TARNWICK_WXS);
  ASSERT_FALSE(wxs.empty()) << "cannot read " << TARNWICK_WXS;
  // <RegistryValue Root="$(var.Root)" Key="Software\...\com.tarnwick.nmh" ... Value="$(var.X)"/>
  // and, for each such key, a row named "*" that deletes the key whole on removal.
  std::map<std::string, std::vector<std::string>> rows;
  std::vector<std::string> removed_whole;
  // The value between the quotes, or an empty view where the element lacks the attribute. The
  // space before the name keeps Key from matching at the end of a longer attribute name. The
  // result points into the text of the element, so that must live on.
  const auto attribute = [](std::string_view element, std::string_view name) {
    const std::string start = " " + std::string(name) + "=\"";
    const auto at = element.find(start);
    if (at == std::string_view::npos) return std::string_view();
    const auto from = at + start.size();
    return element.substr(from, element.find('"', from) - from);
  };
  for (auto at = wxs.find("<RegistryValue"); at != std::string::npos;
       at = wxs.find("<RegistryValue", at + 1)) {
    // An element ends at the first >, so no attribute value before it may hold one.
    const std::string_view element = std::string_view(wxs).substr(at, wxs.find('>', at) - at);
    if (attribute(element, "Name") == "*") {
      EXPECT_EQ(attribute(element, "Value"), "") << element;
      removed_whole.push_back(lower(attribute(element, "Key")));
      continue;
    }
    std::string_view value = attribute(element, "Value");
    ASSERT_TRUE(value.starts_with("$(var.") && value.ends_with(")")) << element;
    // Drops the 6 characters of $(var. and the closing bracket: $(var.Firefox) has 14 characters,
    // and substr(6, 7) leaves Firefox.
    value = value.substr(6, value.size() - 7);
    rows[lower(value)].push_back(lower(attribute(element, "Key")));
  }
  // The manifest variables are named after the formats.
  ASSERT_EQ(rows.size(), manifest_formats().size());
  std::vector<std::string> written_keys;
  for (const auto& [format, keys] : rows)
    written_keys.insert(written_keys.end(), keys.begin(), keys.end());
  std::ranges::sort(written_keys);
  std::ranges::sort(removed_whole);
  // Both lists are sorted and keep repeats, so each key that the package writes must be removed
  // whole exactly once for each time it is written.
  EXPECT_EQ(removed_whole, written_keys);
  for (const ManifestFormat& format : manifest_formats()) {
    SCOPED_TRACE(std::string(format.name));
    std::vector<std::string> written = rows[std::string(format.name)];
    std::vector<std::string> expected = install_keys(format);
    std::ranges::sort(written);
    std::ranges::sort(expected);
    EXPECT_EQ(written, expected);
  }
}

}  // namespace
}  // namespace tarnwick::browser_table_test
