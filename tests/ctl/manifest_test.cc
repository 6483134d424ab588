/*
 * Checks the manifest code from both ends. The first tests build a manifest with manifest_text and
 * send it back through the format's own parse and then check_manifest_fields, so writer, reader
 * and field rules must agree. The later ones feed tables of hand-made names, origin patterns, JSON
 * texts and documents to the same functions and compare which browser accepts what, since Chromium
 * and Firefox differ in many rows. Refusals are matched by a word of their message, with an empty
 * word standing for acceptance. The tests share no state, so their order does not matter.
 */
#include "ctl/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/extension_id.h"
#include "ctl/fake_system.h"
#include "ctl/manifest_json.h"

namespace tarnwick::manifest_test {
namespace {

// Takes one difficult path through the whole round trip for both formats: written by
// manifest_text, read by the format's parse, judged by check_manifest_fields. The path holds a
// percent sign, ampersand, apostrophe, caret, brackets, exclamation mark and letters outside
// ASCII, so quoting borrowed from a command line or a lossy code page would show up as a changed
// path.
TEST(ManifestText, PathAndIdsSurviveEveryCharacterAWindowsFolderMayHold) {
  const std::string host =
      "C:\\Users\\Zoë\\100% Tarnwick & Co's ^(x86)! Straße Привет 東京\\tarnwick_nmh.exe";
  const std::vector<std::string> chrome = {"abcdefghijklmnopabcdefghijklmnop",
                                           "ponmlkjihgfedcbaponmlkjihgfedcba"};
  const std::vector<std::string> firefox = {"tarnwick@example.com",
                                            "{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b3}"};
  // The expected callers differ by format: for Chromium the origin made from each ID, for Firefox
  // the IDs themselves, unchanged.
  struct Row {
    std::string_view format;
    // A reference to the vectors declared above, so they must outlive the rows.
    const std::vector<std::string>& ids;
    std::vector<std::string> callers;
  };
  const Row rows[] = {
      {"chromium", chrome, {chrome_origin(chrome[0]), chrome_origin(chrome[1])}},
      {"firefox", firefox, firefox},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const ManifestFormat& format = testing::format_named(row.format);
    auto made = manifest_text(format, host, row.ids);
    // The assertion has to end the test here, because the next line dereferences the result.
    ASSERT_TRUE(made) << made.error().message();
    const std::string& text = *made;

    // Each browser's own reader takes it, and its field rules hold.
    auto document = format.parse(text);
    ASSERT_TRUE(document) << document.error().message();
    auto fields = check_manifest_fields(format, *document, HOST_NAME);
    ASSERT_TRUE(fields) << fields.error().what;
    // After parsing, the doubled backslashes are single again, so the comparison is with the
    // original path and not with its JSON spelling.
    EXPECT_EQ(fields->path, host);
    EXPECT_EQ(fields->callers, row.callers);

    // Exactly these members, the path escaped by JSON's rules only (backslashes doubled, the
    // letters raw UTF-8), and Windows line ends.
    EXPECT_EQ(document->size(), 5u);
    EXPECT_EQ((*document)["description"], HOST_DESCRIPTION);
    EXPECT_NE(
        text.find(
            R"("path": "C:\\Users\\Zoë\\100% Tarnwick & Co's ^(x86)! Straße Привет 東京\\tarnwick_nmh.exe")"),
        std::string::npos)
        << text;
    // The first line feed must sit one place after the start of the first CR LF pair. A text
    // without any line break fails as well: both searches give npos, and npos + 1 wraps round to
    // 0. Line breaks after the first are not examined here, apart from the ending below.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    EXPECT_TRUE(text.ends_with("}\r\n"));
  }
}

// The file name is the host name, then the format's name, then ".json". The two formats therefore
// get separate files and can lie side by side in one folder.
TEST(ManifestText, FileNames) {
  EXPECT_EQ(manifest_file_name(testing::format_named("chromium")),
            "com.tarnwick.nmh.chromium.json");
  EXPECT_EQ(manifest_file_name(testing::format_named("firefox")), "com.tarnwick.nmh.firefox.json");
}

TEST(ManifestText, APathThatIsNotUtf8IsRefusedNotChanged) {
  // Half of a UTF-8 sequence: JSON cannot carry it, and a replacement would name another file.
  auto made = manifest_text(testing::format_named("chromium"), "C:\\T\xC3\\tarnwick_nmh.exe",
                            std::vector<std::string>{"abcdefghijklmnopabcdefghijklmnop"});
  // The ID is well formed, so the path alone can be the reason for the refusal. Byte C3 opens a
  // two-byte sequence, but the backslash after it is no continuation byte.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::InvalidData);
}

// Both browsers want dots that are neither first, last nor doubled, and both refuse the hyphen and
// the trailing space. Among these rows only the one with capitals separates them.
TEST(HostName, EachBrowsersRule) {
  struct Case {
    std::string_view name;
    bool chromium;
    bool firefox;
  };
  const Case cases[] = {
      {"com.tarnwick.nmh", true, true},
      {"a", true, true},
      {"a_b.c_d", true, true},
      {"Com.Tarnwick.nmh", false, true},  // upper case: Firefox's \w takes it
      {"", false, false},
      {".com.tarnwick", false, false},
      {"com.tarnwick.", false, false},
      {"com..tarnwick", false, false},
      {"com-tarnwick", false, false},
      {"com.tarnwick.nmh ", false, false},
  };
  for (const Case& c : cases) {
    // The quotes in the failure text make the empty name and the trailing space visible.
    EXPECT_EQ(is_chromium_host_name(c.name), c.chromium) << '"' << c.name << '"';
    EXPECT_EQ(is_firefox_host_name(c.name), c.firefox) << '"' << c.name << '"';
  }
}

// origin_pattern_fault returns an empty string for a pattern Chromium accepts and otherwise a
// sentence saying why not. The table looks for one telling word of that sentence, so the wording
// can change as long as the reason remains recognisable.
TEST(OriginPattern, ChromiumTakesOnlyOneExtensionWithAPath) {
  struct Case {
    std::string_view pattern;
    std::string_view fault;  // a word of the refusal, "" when accepted
  };
  // A row should break one rule where it can, so that the expected word points to that rule. In
  // the accepted escape row, %61 is the letter "a", which completes the usual 32-letter ID; "%4"
  // lacks its second digit and is refused. For the port, "*" passes while both a number and an
  // empty port are refused.
  const Case cases[] = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/*", ""},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", "path"},
      {"chrome-extension://*/", "many"},
      {"chrome-extension://*.abcdefghijklmnop/", "many"},
      {"chrome-extension://abc*def/", "'*'"},
      {"<all_urls>", "every URL"},
      {"https://abcdefghijklmnopabcdefghijklmnop/", "scheme"},
      {"abcdefghijklmnopabcdefghijklmnop", "://"},
      {"chrome-extension:///", "no extension"},
      // Chromium takes any port, the scheme "*" and an escape, and nothing else an ID cannot hold.
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop:*/", ""},
      {"*://abcdefghijklmnopabcdefghijklmnop/", ""},
      {"chrome-extension://%61bcdefghijklmnopabcdefghijklmnop/", ""},
      {"*://*/", "many"},
      {"chrome-extension://:*/", "no extension"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop:80/", "port"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop:/", "port"},
      {"chrome-extension://me@abcdefghijklmnopabcdefghijklmnop/", "user name"},
      {"chrome-extension://abcdefghijklmnop%4/", "'%'"},
      {"chrome-extension://abcdefghijklmnop\\/", "'\\'"},
      {"chrome-extension://abcdefghijklmnop#/", "'#'"},
      {"chrome-extension://abcdefgh\tijklmnop/", "control"},
      {" chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "scheme"},
  };
  for (const Case& c : cases) {
    const std::string fault = origin_pattern_fault(c.pattern);
    // Acceptance needs its own branch: searching for an empty word succeeds in every string, so
    // the branch below would pass whatever fault was returned.
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "") << c.pattern;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.pattern << ": " << fault;
    }
  }
}

// Runs each text through both readers, because the same file may work in one browser and not in
// the other. Chromium's reader takes comments, raw line breaks in strings and \x escapes;
// Firefox's takes a surrogate without its partner. Neither takes a trailing comma, unlike the
// policy reader tested further down.
TEST(ManifestJson, EachBrowsersReader) {
  struct Case {
    const char* what;
    std::string text;
    bool chromium;
    bool firefox;
    // Left empty where both readers refuse the text; the value comparison is then skipped.
    std::string value = "";  // each reader's reading of member "v", where it parses
  };
  // The enclosing object counts as a level too: 198 lists make 199 levels, which both readers
  // take, and 199 lists make 200, which both refuse. The two strings pin the limit from either
  // side. Member "v" comes first here so that the accepted text also has a value to compare.
  const std::string nested_198 =
      "{\"v\": \"x\", \"x\": " + std::string(198, '[') + std::string(198, ']') + "}";
  const std::string nested_199 = "{\"x\": " + std::string(199, '[') + std::string(199, ']') + "}";
  // Rows written as raw literals hand their backslashes to the reader, while ordinary literals put
  // the real byte or line break into the text. For example, the raw \x41\x7a reaches the reader as
  // eight characters and must come out as "Az". With two high surrogates followed by a low one,
  // the first stands alone and becomes U+FFFD, and the second pairs with the low one to give
  // U+10000.
  const Case cases[] = {
      {"strict JSON", R"({"v": "x"})", true, true, "x"},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\": \"x\"}", true, true, "x"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"v\": \"x\"}", false, false},
      {"byte-order mark and a comment", "\xEF\xBB\xBF// x\n{\"v\": \"x\"}", true, false, "x"},
      {"line comment", "// made by hand\n{\"v\": \"x\" // here\n}", true, false, "x"},
      {"block comment", "{/* a \"quoted\" word */\"v\": \"x\"}", true, false, "x"},
      {"comment that does not end", "{\"v\": \"x\"} /* ", false, false},
      {"slashes inside a string", R"({"v": "a//b/*c*/"})", true, true, "a//b/*c*/"},
      {"raw line break in a string", "{\"v\": \"a\nb\r\nc\"}", true, false, "a\nb\r\nc"},
      {"raw tab in a string", "{\"v\": \"a\tb\"}", false, false},
      {"\\x escape", R"({"v": "\x41\x7a"})", true, false, "Az"},
      {"\\x escape with one digit", R"({"v": "\x4"})", false, false},
      {"escaped quote before \\x", R"({"v": "\"\x41"})", true, false, "\"A"},
      {"trailing comma in an object", R"({"v": "x",})", false, false},
      {"trailing comma in a list", R"({"v": ["x",]})", false, false},
      {"repeated member: the last counts", R"({"v": "x", "v": "y"})", true, true, "y"},
      // Firefox's strings hold a surrogate without its other half; it reads as U+FFFD here.
      {"lone high surrogate", R"({"v": "\ud800x"})", false, true, "\uFFFDx"},
      {"lone low surrogate", R"({"v": "\uDC00"})", false, true, "\uFFFD"},
      {"two high surrogates", R"({"v": "\ud800\ud800\udc00"})", false, true, "\uFFFD\U00010000"},
      {"surrogate pair", R"({"v": "\ud83e\udd8a"})", true, true, "\U0001F98A"},
      {"escaped backslash before u", R"({"v": "\\ud800"})", true, true, "\\ud800"},
      {"lone surrogate outside a string", R"({"v": "x"} \ud800)", false, false},
      {"198 lists nested in the object", nested_198, true, true, "x"},
      {"199 lists nested in the object", nested_199, false, false},
      {"text after the document", R"({"v": "x"} x)", false, false},
      {"empty file", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto chromium = parse_chromium_json(c.text);
    auto firefox = parse_firefox_json(c.text);
    // An expectation rather than an assertion, so that a wrong answer from one reader does not
    // hide what the other did. The message is fetched only when there is an error to ask for.
    EXPECT_EQ(chromium.has_value(), c.chromium)
        << (chromium ? "" : std::string(chromium.error().message()));
    EXPECT_EQ(firefox.has_value(), c.firefox);
    // Both results have the same type, so one loop can hold them to the same rules. Here *read is
    // the result and **read the parsed document.
    for (const auto* read : {&chromium, &firefox}) {
      if (!*read) {
        // Words for a person: the fault and where it is, not the JSON library's exception.
        EXPECT_FALSE(read->error().message().empty());
        EXPECT_EQ(read->error().message().find("json.exception"), std::string_view::npos)
            << read->error().message();
        EXPECT_EQ(read->error().kind(), ErrorKind::InvalidData);
      } else if (!c.value.empty()) {
        // Reached for each reader that accepted the text, so a row accepted by both demands the
        // same value from both.
        EXPECT_EQ((**read)["v"], c.value);
      }
    }
  }
}

// Depth and size are separate limits. A hundred thousand open lists must come back as an ordinary
// InvalidData error, where a reader recursing once per level could run out of stack. A string of
// 1,048,576 characters at a depth of one must be read in full.
TEST(ManifestJson, DeepNestingIsRefusedAndLargeFilesRead) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string large = "{\"v\": \"" + std::string(1 << 20, 'x') + "\"}";
  for (const ManifestFormat& format : manifest_formats()) {
    SCOPED_TRACE(std::string(format.name));
    auto nested = format.parse(deep);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), ErrorKind::InvalidData);
    auto read = format.parse(large);
    ASSERT_TRUE(read) << read.error().message();
    // get_ref looks at the string in place, without copying the megabyte, and throws if the member
    // is not a string.
    EXPECT_EQ((*read)["v"].get_ref<const std::string&>().size(), 1u << 20);
  }
}

// The policy reader is more lenient than the manifest readers: one comma may stand before a
// closing bracket or brace, at any of the nested levels tried here.
TEST(PolicyJson, ACommaMayStandBeforeTheClose) {
  auto list = parse_policy_json(R"([ "*", "com.tarnwick.nmh", ])");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, JsonValue::array({"*", "com.tarnwick.nmh"}));
  EXPECT_TRUE(parse_policy_json(R"({"a": [1,],})"));
  // The comma and bracket lie inside a string, so they are data. A reader that simply cut ", ]"
  // out of the text would change this value.
  EXPECT_EQ(*parse_policy_json(R"([", ]"])"), JsonValue::array({", ]"}));
  // The leniency covers one comma after an element: a doubled comma, or a comma with no element
  // before it, is still refused.
  EXPECT_FALSE(parse_policy_json("[1,,]"));
  EXPECT_FALSE(parse_policy_json("[,]"));
}

// Each row takes a document that is good for its format, changes one member and checks the result,
// so a refusal can be traced to that member.
TEST(ManifestFields, EachRequiredMemberAndItsFault) {
  // Good for Chromium though the path is relative and the ID in the origin has three letters: the
  // field check judges the form of the pattern, not whether an extension could have that ID.
  const JsonValue chromium_good = {{"name", "com.tarnwick.nmh"},
                                   {"description", "d"},
                                   {"path", "tarnwick_nmh.exe"},
                                   {"type", "stdio"},
                                   {"allowed_origins", {"chrome-extension://abc/"}}};
  // Good for Firefox with an empty description, which the table below shows Chromium's rules
  // refusing.
  const JsonValue firefox_good = {{"name", "com.tarnwick.nmh"},
                                  {"description", ""},
                                  {"path", "C:\\x\\tarnwick_nmh.exe"},
                                  {"type", "stdio"},
                                  {"allowed_extensions", {"a@b"}}};
  struct Case {
    const char* what;
    std::string_view format;
    const char* member;
    JsonValue value;         // null removes the member
    std::string_view fault;  // a word of the refusal, "" when accepted
    // True in the two rows where Chromium's list is well formed but lets no extension in: an empty
    // list, and one with nothing but an origin of any scheme. It is compared for refusals only.
    bool forbidden = false;
  };
  // The "good" rows set the name to the value it already has, which leaves the document as it was
  // and proves that the two starting documents pass. Without them, a fault in a starting document
  // could make other rows pass for the wrong reason.
  const Case cases[] = {
      {"good", "chromium", "name", "com.tarnwick.nmh", ""},
      {"good", "firefox", "name", "com.tarnwick.nmh", ""},
      {"other name", "chromium", "name", "com.tarnwick.other", "\"name\""},
      {"other name", "firefox", "name", "com.tarnwick.other", "\"name\""},
      {"name in capitals", "chromium", "name", "COM.TARNWICK.NMH", "\"name\""},
      {"no name", "firefox", "name", nullptr, "\"name\""},
      {"name not a string", "chromium", "name", 7, "\"name\""},
      {"empty description", "chromium", "description", "", "\"description\""},
      {"no description", "firefox", "description", nullptr, "\"description\""},
      {"other type", "chromium", "type", "Stdio", "\"type\""},
      {"other type", "firefox", "type", "pkcs11", "\"type\""},
      {"empty path", "chromium", "path", "", "\"path\""},
      {"no path", "firefox", "path", nullptr, "\"path\""},
      {"origin without its slash", "chromium", "allowed_origins",
       JsonValue::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}), "must end in"},
      {"any extension", "chromium", "allowed_origins", JsonValue::array({"chrome-extension://*/"}),
       "not allowed"},
      {"origins not a list", "chromium", "allowed_origins", "chrome-extension://abc/",
       "not a list"},
      {"no origins", "chromium", "allowed_origins", JsonValue::array(), "empty", true},
      {"no add-on IDs", "firefox", "allowed_extensions", JsonValue::array(), "empty"},
      {"an ID that is not a string", "firefox", "allowed_extensions", JsonValue::array({1}),
       "not a string"},
      {"an entry that is no add-on ID", "firefox", "allowed_extensions",
       JsonValue::array({"a@b", "not an ID"}), "add-on ID"},
      {"an add-on ID of any length", "firefox", "allowed_extensions",
       JsonValue::array({"a@" + std::string(100, 'b')}), ""},
      {"only an origin of any scheme", "chromium", "allowed_origins",
       JsonValue::array({"*://abcdefghijklmnopabcdefghijklmnop/"}), "names no extension", true},
      // Chromium passes over a member it does not know; Firefox refuses the file.
      {"an unknown member", "chromium", "$schema", "https://example.com/schema.json", ""},
      {"an unknown member", "firefox", "$schema", "https://example.com/schema.json", "\"$schema\""},
      {"Chromium's list", "firefox", "allowed_origins", JsonValue::array(), "\"allowed_origins\""},
      {"__proto__", "firefox", "__proto__", JsonValue::object({{"x", 1}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::string(c.format) + ")");
    // A fresh copy for each row, so no change carries over into the next.
    JsonValue document = c.format == "chromium" ? chromium_good : firefox_good;
    if (c.value.is_null()) {
      document.erase(c.member);
    } else {
      // Replaces a member that exists and adds one that does not, which is how the "$schema" and
      // "__proto__" rows get theirs.
      document[c.member] = c.value;
    }
    auto fields = check_manifest_fields(testing::format_named(c.format), document, HOST_NAME);
    // As with the origin patterns, an empty word would be found in any message, so accepted rows
    // are settled here and leave the loop body early.
    if (c.fault.empty()) {
      EXPECT_TRUE(fields) << fields.error().what;
      continue;
    }
    ASSERT_FALSE(fields);
    EXPECT_NE(fields.error().what.find(c.fault), std::string::npos) << fields.error().what;
    // A refusal must also carry advice on how to mend it, whatever the fault.
    EXPECT_FALSE(fields.error().fix.empty());
    EXPECT_EQ(fields.error().forbidden, c.forbidden);
  }
  // A document that is a list and not an object must be refused before its members are looked up.
  EXPECT_FALSE(
      check_manifest_fields(testing::format_named("chromium"), JsonValue::array(), HOST_NAME));
}

TEST(ManifestFields, TheCallersAreTheOriginsChromiumCompares) {
  // The ID in lower case, without any port or path; an origin of any scheme lets no extension in.
  const JsonValue document = {{"name", "com.tarnwick.nmh"},
                              {"description", "d"},
                              {"path", "tarnwick_nmh.exe"},
                              {"type", "stdio"},
                              {"allowed_origins",
                               {"*://abcdefghijklmnopabcdefghijklmnop/",
                                "chrome-extension://ABCDEFGHIJKLMNOPabcdefghijklmnop:*/x/*",
                                "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}}};
  auto fields = check_manifest_fields(testing::format_named("chromium"), document, HOST_NAME);
  ASSERT_TRUE(fields) << fields.error().what;
  EXPECT_EQ(fields->callers,
            (std::vector<std::string>{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                                      "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}));
}

}  // namespace
}  // namespace tarnwick::manifest_test
