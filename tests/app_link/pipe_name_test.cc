/*
 * Checks how the pipe path is derived from environment values without touching the real
 * environment. Each case fills a map, lookup_in wraps it as the lookup that pipe_path queries, and
 * path_with puts the shared prefix before the expected component. The prefix is compared with a
 * literal of its own, because the other cases build on the same constant and would not notice a
 * change in it.
 */
#include "app_link/pipe_name.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

using Environment = std::map<std::u16string, std::u16string, std::less<>>;

// The lookup keeps a reference, so the map must outlive it. A missing name gives nullopt and a
// name set to "" gives an empty string, a difference the cases depend on.
EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](std::u16string_view name) -> std::optional<std::u16string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

std::u16string path_with(std::u16string_view component) {
  return std::u16string(PIPE_PREFIX) + std::u16string(component);
}

TEST(PipePath, PrefixIsSpelledOutInFull) {
  // Written raw, so a lost escape in the constant shows.
  EXPECT_EQ(PIPE_PREFIX, uR"(\\.\pipe\tarnwick-nmh-)");
  EXPECT_EQ(PIPE_PREFIX.size(), 22u);
}

TEST(PipePath, ChoosesTheSourceTextAndSanitizesIt) {
  struct Case {
    const char* what;
    Environment environment;
    std::u16string component;
  };
  // The hex escape ends at the r, which is no hex digit, so one lone unit D800 stands between
  // "ipc" and "run".
  const std::u16string unpaired_high = u"ipc\xD800run";
  const std::u16string unpaired_low = u"\xDC00";
  const Case cases[] = {
      {"ipc dir wins over the user name",
       {{u"TARNWICK_IPC_DIR", u"D:\\ipc\\run"}, {u"USERNAME", u"anna"}},
       u"D__ipc_run"},
      {"ipc dir wins over an empty user name",
       {{u"TARNWICK_IPC_DIR", u"D:\\ipc\\run"}, {u"USERNAME", u""}},
       u"D__ipc_run"},
      {"empty ipc dir hands over to the user name",
       {{u"TARNWICK_IPC_DIR", u""}, {u"USERNAME", u"anna-maria"}},
       u"anna_maria"},
      {"ipc dir with an unpaired high surrogate is ignored",
       {{u"TARNWICK_IPC_DIR", unpaired_high}, {u"USERNAME", u"anna"}},
       u"anna"},
      {"ipc dir with an unpaired low surrogate is ignored",
       {{u"TARNWICK_IPC_DIR", unpaired_low}, {u"USERNAME", u"anna"}},
       u"anna"},
      {"user name with an unpaired surrogate falls back to user",
       {{u"USERNAME", unpaired_high}},
       u"user"},
      {"neither set", {}, u"user"},
      {"empty ipc dir and no user name", {{u"TARNWICK_IPC_DIR", u""}}, u"user"},
      {"empty user name is kept", {{u"USERNAME", u""}}, u""},
      {"precomposed e with diaeresis", {{u"USERNAME", u"Zo\u00EB"}}, u"Zo_"},
      {"e and a combining diaeresis", {{u"USERNAME", u"Zoe\u0308"}}, u"Zoe_"},
      {"a character outside the BMP is one value", {{u"USERNAME", u"a\U0001F600b"}}, u"a_b"},
      {"no length limit", {{u"USERNAME", std::u16string(300, u'x')}}, std::u16string(300, u'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipe_path(lookup_in(c.environment)), path_with(c.component)) << c.what;
  }
}

TEST(SanitizeComponent, KeepsOnlyAsciiLettersAndDigits) {
  // The neighbours of each kept range catch an off-by-one in the bounds.
  EXPECT_EQ(sanitize_component(u"09AZaz/:@[`{"), u"09AZaz______");
  EXPECT_EQ(sanitize_component(u"a_b-c.d e\\f:g"), u"a_b_c_d_e_f_g");
  // The last character takes two UTF-16 units but gives one underscore, so replacement goes by
  // code point.
  EXPECT_EQ(sanitize_component(u"\u00C0\u4E2D\uFF21\U00010400"), u"____");
  EXPECT_EQ(sanitize_component(u""), u"");
}

}  // namespace
}  // namespace tarnwick
