/*
 * Fixes the exact bytes of the messages the host composes and the rules by which it judges a
 * greeting reply. Judging takes two steps: parse_json decides whether the text is readable JSON,
 * and only then does hello_accepted look for "t" with the value "ok". The tests cover both steps,
 * including nesting depth, escapes, invalid UTF-8 and number range.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_streams.h"

namespace tarnwick {
namespace {

using testing::hex;

TEST(HostMessages, UnavailableReplyBytes) {
  EXPECT_EQ(unavailable_reply(), R"({"code":"unavailable","t":"error"})");
  EXPECT_EQ(unavailable_reply().size(), 34u);
}

TEST(HostMessages, HelloRequestTextForm) {
  EXPECT_EQ(hello_request(""), R"({"caller":"","t":"nmh_hello"})");
  EXPECT_EQ(hello_request("").size(), 29u);
  EXPECT_EQ(hello_request("chrome-extension://abc/"),
            R"({"caller":"chrome-extension://abc/","t":"nmh_hello"})");
  // The empty form has 29 bytes and the origin adds its own 23, none of which needs an escape.
  EXPECT_EQ(hello_request("chrome-extension://abc/").size(), 52u);
}

TEST(HostMessages, HelloRequestEscapesOnlyWhatJsonRequires) {
  const std::string caller = "a\"b\\x\td\x01\xC3\xA9\x7F/";
  const std::string body = hello_request(caller);
  EXPECT_EQ(body.size(), 49u);
  const std::string expected = "61 5c 22 62 5c 5c 78 5c 74 64 5c 75 30 30 30 31 c3 a9 7f 2f";
  // The text before the caller's value, {"caller":" with its opening quote, takes 11 bytes, so the
  // slice holds just the escaped value.
  EXPECT_EQ(hex(body.substr(11, 20)), expected);
  EXPECT_EQ(hello_request("\x08\x0C\n\r\x1B"), R"({"caller":"\b\f\n\r\u001b","t":"nmh_hello"})");
}

// Refused means valid JSON that is not the expected greeting; unreadable means that parsing itself
// fails.
struct GreetingCase {
  std::string body;
  enum { accepted, refused, unreadable } outcome;
};

TEST(GreetingReply, DecisionTable) {
  // The object around the arrays counts as a level too: 126 arrays make 127 levels and pass, 127
  // make 128 and fail.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // Several rows come in pairs that mark a boundary. Of two "t" members the last one counts, so
  // no-then-ok is accepted and ok-then-no refused. A number too small for a double, -1e-400, is
  // accepted, while 1e400 is too large and makes the text unreadable. Unknown members are ignored,
  // but their contents must still be valid.
  const GreetingCase cases[] = {
      {R"({"t":"ok"})", GreetingCase::accepted},
      {"  {\"t\":\"ok\"}\r\n", GreetingCase::accepted},
      {"\t{\"t\":\"ok\"}\n", GreetingCase::accepted},
      {R"({"v":[1,2],"t":"ok","x":null})", GreetingCase::accepted},
      {R"({"t":"no","t":"ok"})", GreetingCase::accepted},
      {R"({"t":"\u006fk"})", GreetingCase::accepted},
      {R"({"t":"ok","n":1e308,"m":-1e-400})", GreetingCase::accepted},
      {R"({"t":"ok","x":)" + deep126 + "}", GreetingCase::accepted},
      {R"({"t":"ok","t":"no"})", GreetingCase::refused},
      {R"({"t":"OK"})", GreetingCase::refused},
      {R"({"t":"ok "})", GreetingCase::refused},
      {R"({"t":["ok"]})", GreetingCase::refused},
      {R"({"T":"ok"})", GreetingCase::refused},
      {R"(["t","ok"])", GreetingCase::refused},
      {R"("ok")", GreetingCase::refused},
      {"null", GreetingCase::refused},
      {R"({"t":"ok"}x)", GreetingCase::unreadable},
      {R"({"t":"ok"}{})", GreetingCase::unreadable},
      // The reader stops at a NUL byte as at the end of a C string; JSON has no raw NUL.
      {std::string("{\"t\":\"ok\"}\0", 11), GreetingCase::unreadable},
      {std::string("{\"t\":\"ok\"}\0{}", 13), GreetingCase::unreadable},
      {std::string("{\"t\":\"ok\"} \0\xFF", 13), GreetingCase::unreadable},
      {R"({"t":"ok",})", GreetingCase::unreadable},
      {"", GreetingCase::unreadable},
      {" \r\n\t", GreetingCase::unreadable},
      {"\xEF\xBB\xBF{\"t\":\"ok\"}", GreetingCase::unreadable},
      {"\x0C{\"t\":\"ok\"}", GreetingCase::unreadable},
      {R"({"t":"ok","n":1e400})", GreetingCase::unreadable},
      {R"({"t":"ok","n":NaN})", GreetingCase::unreadable},
      {R"({'t':'ok'})", GreetingCase::unreadable},
      {R"({"t":"ok"} // note)", GreetingCase::unreadable},
      {"{\"t\":\"o\x01k\"}", GreetingCase::unreadable},
      {R"({"t":"ok","s":"\ud800"})", GreetingCase::unreadable},
      {R"({"t":"ok","s":"\udc00\ud800"})", GreetingCase::unreadable},
      {"{\"t\":\"ok\",\"s\":\"\xC3\"}", GreetingCase::unreadable},
      {R"({"t":"ok","x":)" + deep127 + "}", GreetingCase::unreadable},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.body);
    if (c.outcome == GreetingCase::unreadable) {
      // A wrong parse result ends the test here, since the error read below exists only after a
      // failure.
      ASSERT_FALSE(parsed.has_value()) << "body: " << c.body;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(parsed.error().form(), IoError::Form::custom);
      EXPECT_FALSE(parsed.error().message().empty());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << "body: " << c.body << " error: " << parsed.error().message();
    EXPECT_EQ(hello_accepted(*parsed), c.outcome == GreetingCase::accepted) << "body: " << c.body;
  }
}

TEST(GreetingReply, DeepNestingIsRefusedWithoutBuildingIt) {
  // A megabyte of brackets must be refused at level 128, not built or recursed into.
  const std::string body = std::string(1 << 20, '[');
  auto parsed = parse_json(body);
  ASSERT_FALSE(parsed.has_value());
  // The brackets are never closed, so the text would fail in any case; the 127 in the message
  // shows that the depth limit stopped it and not the missing end.
  EXPECT_NE(parsed.error().message().find("127"), std::string::npos) << parsed.error().message();
}

TEST(GreetingReply, HelloRequestParsesBackToItsOrigin) {
  // The last origin mixes a quote, a backslash, a control byte and UTF-8, so escaping and parsing
  // must undo each other exactly.
  for (std::string origin : {"", "chrome-extension://abc/", "a\"b\\\x01\xC3\xA9\x7F/"}) {
    auto parsed = parse_json(hello_request(origin));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["caller"], origin);
    EXPECT_EQ((*parsed)["t"], "nmh_hello");
  }
}

}  // namespace
}  // namespace tarnwick
