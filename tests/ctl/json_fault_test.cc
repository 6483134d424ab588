/*
 * Checks where find_json_fault places the first fault of a text and how json_fault_text words it.
 * The JsonDialect passed along says which departures from strict JSON the reader accepts, so one
 * text can be faulty for one reader and fine for another. A table covers the faults, a second test
 * covers texts that must give no fault, and the last one derives dialects from the browsers'
 * parsers with dialect_of and feeds one back into the finder.
 */
#include "ctl/json_fault.h"

#include <gtest/gtest.h>

#include "ctl/fake_system.h"
#include "ctl/manifest_json.h"

namespace tarnwick::json_fault_test {
namespace {

// With the flags at their defaults, comments, raw line breaks in strings, \x escapes and a
// byte-order mark are all faults, as the cases below show.
constexpr JsonDialect STRICT{};
// Even with these four allowed, a comma before a closing bracket stays a fault; one of the cases
// checks that after two comments.
constexpr JsonDialect CHROMIUM{
    .byte_order_mark = true, .comments = true, .raw_line_breaks = true, .x_escapes = true};

// Lines and columns count from 1. In the first case the third line is four blanks, "x" in quotes
// in columns 5 to 7, and the comma in column 8: the fault is placed on the comma, not on the
// bracket that makes it wrong. "\r\n" counts as one line break.
TEST(JsonFault, EachFaultIsPlacedAndSaidInWords) {
  struct Case {
    const char* what;
    std::string text;
    // A reference to one of the two constants above, which outlive the table; a temporary dialect
    // would not.
    const JsonDialect& dialect;
    std::string expected;  // json_fault_text
  };
  // Texts that hold a NUL are built with an explicit length, since a plain literal would end at
  // the first NUL: {"a": 1} is 8 characters, and the NUL after it makes 9. For the name of two-
  // and three-byte letters the comma is the 11th character but the 14th byte, so a count of bytes
  // would fail there. Something left open is placed where it starts, and a missing comma where the
  // next item starts.
  const Case cases[] = {
      {"trailing comma in a list", "{\r\n  \"a\": [\r\n    \"x\",\r\n  ]\r\n}", STRICT,
       "line 3, column 8: a comma before ']': JSON allows none there"},
      {"trailing comma in an object", R"({"a": 1,})", STRICT,
       "line 1, column 8: a comma before '}': JSON allows none there"},
      {"a comment where the reader takes none", "{\"a\": 1 // note\n}", STRICT,
       "line 1, column 9: a comment, which strict JSON does not allow"},
      {"a comment where the reader takes them, then a trailing comma",
       "// made by hand\n{\"a\": [1, /* two */ 2,]}", CHROMIUM,
       "line 2, column 22: a comma before ']': JSON allows none there"},
      {"a comment that does not end", "{\"a\": 1 /* note\n}", CHROMIUM,
       "line 1, column 9: a comment that starts here does not end: its \"*/\" is missing"},
      {"a missing closing quote", "{\"name\": \"com.tarnwick.nmh,\n \"type\": \"stdio\"}", STRICT,
       "line 1, column 10: this string does not end on its line: its closing quote is missing"},
      {"a string that never ends", R"({"name": "com)", STRICT,
       "line 1, column 10: this string never ends: its closing quote is missing"},
      {"a single backslash of a Windows path", R"({"path": "C:\Tarnwick\tarnwick_nmh.exe"})",
       STRICT,
       "line 1, column 13: a backslash that starts no escape JSON knows: each \\ of a Windows "
       "path is written \\\\ in JSON"},
      {"a short \\u escape", R"(["\u12G4"])", STRICT,
       "line 1, column 3: \\u needs four hexadecimal digits after it"},
      {"a bad \\x escape where \\x is taken", R"(["\x4"])", CHROMIUM,
       "line 1, column 3: a \\x escape needs two hexadecimal digits after it"},
      {"a missing comma between members", "{\"a\": 1\n \"b\": 2}", STRICT,
       "line 2, column 2: a comma is missing before this"},
      {"a missing comma in a list", "[\"a\" \"b\"]", STRICT,
       "line 1, column 6: a comma is missing before this"},
      {"a name without quotes", "{name: \"x\"}", STRICT,
       "line 1, column 2: the name name is not in double quotes"},
      {"a value without quotes", R"({"path": C:/x})", STRICT,
       "line 1, column 10: C is not a JSON value: a text must be in double quotes"},
      {"single quotes", "{'a': 1}", STRICT,
       "line 1, column 2: a single quote: JSON writes names and strings in double quotes"},
      {"an unclosed brace", "{\"a\": [1]\n", STRICT,
       "line 1, column 1: this '{' is never closed: the text ends first"},
      {"text after the document", "{} x", STRICT,
       "line 1, column 4: more text after the end of the JSON document"},
      {"a closing bracket of the wrong kind", "{\"a\": 1]", STRICT,
       "line 1, column 8: ']' where a '}' must close the '{' before it"},
      {"an empty file", "", STRICT, "line 1, column 1: the file holds no JSON document"},
      // Columns count characters, not bytes.
      {"after letters of two and three bytes", "{\"Zoë東\": 1,}", STRICT,
       "line 1, column 11: a comma before '}': JSON allows none there"},
      {"a tab inside a string", "[\"a\tb\"]", STRICT,
       "line 1, column 4: a tab inside a string, which JSON allows only as an escape such as \\t"},
      {"a raw line break where the reader takes none", "[\"a\nb\"]", STRICT,
       "line 1, column 2: this string does not end on its line: its closing quote is missing"},
      // Encodings.
      {"Notepad's \"Unicode\"", std::string("\xFF\xFE{\0}\0", 6), CHROMIUM,
       "the file is saved as UTF-16 (what Notepad calls \"Unicode\"); browsers read a manifest "
       "as UTF-8 only"},
      {"UTF-16 without a mark", std::string("{\0}\0", 4), STRICT,
       "the file is saved as UTF-16 (what Notepad calls \"Unicode\"); browsers read a manifest "
       "as UTF-8 only"},
      {"a byte-order mark the reader refuses", "\xEF\xBB\xBF{}", STRICT,
       "line 1, column 1: the file starts with a UTF-8 byte-order mark, which this reader "
       "refuses"},
      {"Windows-1252", "{\"path\": \"C:\\\\Zo\xEB\"}", STRICT,
       "line 1, column 17: a byte that is not UTF-8: the file was saved in another encoding "
       "(such as Windows-1252); browsers read a manifest as UTF-8 only"},
      {"a NUL character", std::string("{\"a\": 1}\0", 9), STRICT,
       "line 1, column 9: a NUL character, which JSON does not allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fault = find_json_fault(c.text, c.dialect);
    // Stops the test here if no fault was found, because the next line reads through the result.
    ASSERT_TRUE(fault);
    EXPECT_EQ(json_fault_text(*fault), c.expected);
  }
}

TEST(JsonFault, WhatTheDialectTakesIsNoFault) {
  // Uses all four things CHROMIUM allows: the byte-order mark, both kinds of comment, a line break
  // inside a string and \x41.
  const std::string lenient =
      "\xEF\xBB\xBF// made by hand\n{\"a\": \"line\nbreak \\x41\", /* b */ \"b\": [1, 2]}";
  EXPECT_FALSE(find_json_fault(lenient, CHROMIUM));
  // The same text is a fault for STRICT, which shows that the dialect decides and not the text.
  EXPECT_TRUE(find_json_fault(lenient, STRICT));
  // What a comment holds is not read, a NUL included.
  EXPECT_FALSE(find_json_fault(std::string("// by\0hand\n{}", 13), CHROMIUM));
  // A fault the reader finds for another reason is not guessed at.
  EXPECT_FALSE(find_json_fault(std::string(300, '[') + std::string(300, ']'), STRICT));
}

TEST(JsonFault, TheDialectIsAskedOfEachBrowsersReader) {
  // Takes the parser function itself, so these flags follow from the parser and not from a list
  // kept beside it. If a parser starts or stops accepting something, the expectations here have to
  // change with it.
  const JsonDialect chromium = dialect_of(parse_chromium_json);
  EXPECT_TRUE(chromium.comments && chromium.raw_line_breaks && chromium.x_escapes &&
              chromium.byte_order_mark);
  const JsonDialect firefox = dialect_of(parse_firefox_json);
  EXPECT_FALSE(firefox.comments || firefox.raw_line_breaks || firefox.x_escapes);
  // A lone surrogate escape, which Firefox takes, is no fault of a text it refuses for a comma.
  ASSERT_TRUE(firefox.lone_surrogates);
  // In the raw string the backslashes reach the finder as they stand, six characters to an escape.
  // The string runs from column 7 to 27, "b" takes 30 to 32, the 1 is at 35 and the comma at 36. A
  // finder that stopped at the first surrogate would report column 8.
  const auto fault = find_json_fault(R"({"a": "\ud800 \udc00\ud800", "b": 1,})", firefox);
  ASSERT_TRUE(fault);
  EXPECT_EQ(json_fault_text(*fault),
            "line 1, column 36: a comma before '}': JSON allows none there");
}

}  // namespace
}  // namespace tarnwick::json_fault_test
