/*
 * Checks both ID validators against a table file with one case per line, given as family, verdict
 * and ID, and against inputs that a line of text cannot hold.
 */
#include "ctl/extension_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::extension_id_test {
namespace {

TEST(ExtensionId, EveryRowOfTheSharedTable) {
  std::ifstream table(TARNWICK_EXTENSION_ID_CASES);
  ASSERT_TRUE(table) << "cannot read " << TARNWICK_EXTENSION_ID_CASES;
  int rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string family, verdict;
    fields >> family >> verdict;
    std::string id;
    // The rest of the line is taken whole after the gap, so an ID may hold spaces.
    std::getline(fields >> std::ws, id);
    ASSERT_TRUE(family == "chrome" || family == "firefox") << line;
    const bool accepted = family == "chrome" ? is_chrome_extension_id(id) : is_firefox_addon_id(id);
    EXPECT_EQ(accepted, verdict == "ok") << family << " ID \"" << id << "\"";
    ++rows;
  }
  EXPECT_GT(rows, 0) << "the table is empty";
}

TEST(ExtensionId, EmptyAndNulAreRefused) {
  EXPECT_FALSE(is_chrome_extension_id(""));
  EXPECT_FALSE(is_firefox_addon_id(""));
  // The explicit length keeps the NUL in the view; made from the literal alone, the view would end
  // after "a@b".
  EXPECT_FALSE(is_firefox_addon_id(std::string_view("a@b\0c", 5)));
  EXPECT_FALSE(is_chrome_extension_id(std::string_view("abcdefghijklmnop\0bcdefghijklmnop", 32)));
}

}  // namespace
}  // namespace tarnwick::extension_id_test
