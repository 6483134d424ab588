#include "host/caller_origin.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(CallerOrigin, ChoosesTheBrowsersOriginArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::string origin;
  };
  const Case cases[] = {
      {{}, ""},
      {{"chrome-extension://abc/"}, "chrome-extension://abc/"},
      {{"chrome-extension://abc/path?q"}, "chrome-extension://abc/path?q"},
      {{"chrome-extension://"}, "chrome-extension://"},
      {{"Chrome-Extension://abc/"}, ""},
      {{"chrome-extension:/"}, ""},
      {{"chrome-extension://abc/", "--parent-window=42"}, "chrome-extension://abc/"},
      {{"chrome-extension://abc/", "other"}, "chrome-extension://abc/"},
      {{"C:\\hosts\\com.tarnwick.nmh.json", "addon@tarnwick.example"}, "addon@tarnwick.example"},
      {{"C:\\hosts\\manifest.json", "--switch"}, ""},
      {{"x", "-"}, "-"},
      {{"x", ""}, ""},
      {{"x", "-", "--third"}, "-"},
      {{"x", "id", "chrome-extension://abc/"}, "id"},
      {{"Chrome-Extension://abc/", "id"}, "id"},
  };
  for (const auto& c : cases) {
    // Brackets keep empty arguments visible in a failure: "x" and "" print as [x][].
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(caller_origin(c.arguments), c.origin) << "arguments: " << shown;
  }
}

}  // namespace
}  // namespace tarnwick
