/*
 * Fixes the exact text in which errors are shown: the one-line report, the wording for people, the
 * quoting used inside the report and the trimming of system texts. Each test walks a table of
 * inputs and expected strings. Where a system text is needed, OneSystemText supplies it from the
 * table and records the codes it was asked for, so no expected line depends on the machine or its
 * language.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

// Used for failure output, where control characters and broken UTF-8 would be invisible or
// garbled. The bytes C3 A9 come out as "c3 a9".
std::string hex_bytes(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    // Where char is signed, byte 0xC3 is negative and the shift below would index before the
    // table. As unsigned it gives 12 and 3, hence "c3".
    const auto value = static_cast<unsigned char>(byte);
    if (!out.empty()) out += ' ';
    out += DIGITS[value >> 4];
    out += DIGITS[value & 0xF];
  }
  return out;
}

// One text for every code, and the codes it was asked for.
class OneSystemText final : public SystemMessages {
 public:
  // Keeps a view and no copy, so the characters must outlive this object. The tables hold string
  // literals, which do.
  explicit OneSystemText(std::string_view text) : text_(text) {}
  std::string os_message(std::uint32_t code) override {
    asked.push_back(code);
    return std::string(text_);
  }
  // Codes in call order, repeats included, so a needless second lookup shows up as an extra
  // element.
  std::vector<std::uint32_t> asked;

 private:
  std::string_view text_;
};

TEST(ReportLine, RendersEachFormOfTheError) {
  struct Case {
    IoError error;
    std::string_view os_message;
    std::string_view line;
  };
  // The line feed is a separate ordinary literal because a raw string would hold a backslash and
  // an n instead. The NTSTATUS case needs the ~ delimiter: its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {IoError::custom(ErrorKind::InvalidData, std::string(MSG_FRAME_TOO_LARGE)), "",
       R"(Error: Custom { kind: InvalidData, error: "frame too large" })"
       "\n"},
      {IoError::fixed(ErrorKind::UnexpectedEof, MSG_FILL_WHOLE_BUFFER), "",
       R"(Error: Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })"
       "\n"},
      {IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_WHOLE_BUFFER), "",
       R"(Error: Error { kind: WriteZero, message: "failed to write whole buffer" })"
       "\n"},
      {IoError::fixed(ErrorKind::WriteZero, MSG_WRITE_BUFFERED_DATA), "",
       R"(Error: Error { kind: WriteZero, message: "failed to write the buffered data" })"
       "\n"},
      {IoError::from_os(109), "The pipe has been ended.",
       R"(Error: Os { code: 109, kind: BrokenPipe, message: "The pipe has been ended." })"
       "\n"},
      {IoError::from_os(232), "The pipe is being closed.",
       R"(Error: Os { code: 232, kind: BrokenPipe, message: "The pipe is being closed." })"
       "\n"},
      {IoError::from_os(1), "Incorrect function.",
       R"(Error: Os { code: 1, kind: Uncategorized, message: "Incorrect function." })"
       "\n"},
      // The code keeps its NTSTATUS bit; only the text lookup clears it.
      {IoError::from_os(0x10000002), "OS Error 268435458 (FormatMessageW() returned error 1813)",
       R"~(Error: Os { code: 268435458, kind: Uncategorized, message: "OS Error 268435458 (FormatMessageW() returned error 1813)" })~"
       "\n"},
      // System texts end in CRLF; the line must still hold one line feed, at its end.
      {IoError::from_os(5), "Access is denied.\r\n",
       R"(Error: Os { code: 5, kind: PermissionDenied, message: "Access is denied." })"
       "\n"},
      {IoError::from_os(4294967295u), "",
       R"(Error: Os { code: 4294967295, kind: Uncategorized, message: "" })"
       "\n"},
      // Only the os form shows the system text.
      {IoError::custom(ErrorKind::PermissionDenied, std::string(MSG_PEER_DIFFERENT_USER)),
       "Access is denied.",
       R"(Error: Custom { kind: PermissionDenied, error: "IPC peer is a different user" })"
       "\n"},
      {IoError::custom(ErrorKind::InvalidData, "expected ',' at line 1\n"), "",
       R"(Error: Custom { kind: InvalidData, error: "expected ',' at line 1\n" })"
       "\n"},
      {IoError::of_kind(ErrorKind::Interrupted), "ignored", "Error: Kind(Interrupted)\n"},
      {IoError::of_kind(ErrorKind::StaleNetworkFileHandle), "",
       "Error: Kind(StaleNetworkFileHandle)\n"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so that asked starts out empty.
    OneSystemText messages(c.os_message);
    EXPECT_EQ(report_line(c.error, messages), c.line) << "system text: " << c.os_message;
    // The system is asked for the text of an OS code, and of nothing else.
    const auto code = c.error.os_code();
    // An OS error must lead to exactly one lookup with its unchanged code, 109 giving {109}. The
    // other forms have no code and must leave the list empty, even when a system text is on offer.
    EXPECT_EQ(messages.asked, code ? std::vector{*code} : std::vector<std::uint32_t>{}) << c.line;
  }
}

TEST(DescribeInWords, SaysTheSystemTextWithItsCodeOrTheErrorsOwnMessage) {
  struct Case {
    IoError error;
    std::string_view os_message;
    std::string_view words;
  };
  // A system text is trimmed and followed by its code in parentheses; when it is empty, the code
  // stands alone without them. An error that has neither a code nor a message falls back on the
  // name of its kind.
  const Case cases[] = {
      {IoError::from_os(2), "File not found.\r\n", "File not found. (Windows error 2)"},
      {IoError::from_os(4294967295u), "", "Windows error 4294967295"},
      {IoError::custom(ErrorKind::TimedOut, "the host did not answer"), "ignored",
       "the host did not answer"},
      {IoError::fixed(ErrorKind::UnexpectedEof, MSG_FILL_WHOLE_BUFFER), "",
       "failed to fill whole buffer"},
      {IoError::of_kind(ErrorKind::TimedOut), "", "TimedOut"},
  };
  for (const auto& c : cases) {
    OneSystemText messages(c.os_message);
    EXPECT_EQ(describe_in_words(c.error, messages), c.words);
  }
}

TEST(QuoteText, EscapesWhatWouldNotReadBackAsTheText) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The sv suffix keeps the length of the literal. Without it the view would end at the first NUL,
  // and the case with \0 would shrink from nine characters to seven. The ill-formed inputs include
  // an overlong form (C0 AF), an encoded surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80
  // 80). Each of their bytes gets its own escape, so three bad bytes give three.
  const Case cases[] = {
      {""sv, R"("")"},
      {"say \"hi\""sv, R"("say \"hi\"")"},
      {"C:\\dir\\"sv, R"("C:\\dir\\")"},
      {"a\nb\rc\td\0e"sv, R"("a\nb\rc\td\0e")"},
      {"\x01\x1b\x1f"sv, R"("\u{1}\u{1b}\u{1f}")"},
      {" ~\x7f"sv, R"(" ~\u{7f}")"},
      {"\u0080\u0085\u009f\u00a0"sv, "\"\\u{80}\\u{85}\\u{9f}\u00a0\""},
      // Combining marks, at the edges of their ranges and in the enclosing category.
      {"e\u0301"sv, R"("e\u{301}")"},
      {"\u02ff\u0300\u036f\u0370"sv, "\"\u02ff\\u{300}\\u{36f}\u0370\""},
      {"\u0488\u20dd\u1ab0\u1dff\ufe2f"sv, R"("\u{488}\u{20dd}\u{1ab0}\u{1dff}\u{fe2f}")"},
      {"\U000e0100"sv, R"("\u{e0100}")"},
      // Format characters, separators, private use and noncharacters.
      {"soft\u00adhyphen"sv, R"("soft\u{ad}hyphen")"},
      {"\u200b\u200f\u2028\u202e\u2060\ufeff"sv,
       R"("\u{200b}\u{200f}\u{2028}\u{202e}\u{2060}\u{feff}")"},
      {"\ue000\U0010fffd\ufdd0\uffff\U0001fffe"sv,
       R"("\u{e000}\u{10fffd}\u{fdd0}\u{ffff}\u{1fffe}")"},
      // Printable text outside ASCII stays as it is.
      {"caf\u00e9 \u4e2d\u6587 \U0001f600 \ufffd"sv,
       "\"caf\u00e9 \u4e2d\u6587 \U0001f600 \ufffd\""},
      // Ill-formed UTF-8: one replacement escape for each bad byte, then the text goes on.
      {"\xff"sv, R"("\u{fffd}")"},
      {"a\xc3"sv, R"("a\u{fffd}")"},
      {"\xe2\x82z"sv, R"("\u{fffd}\u{fffd}z")"},
      {"\xc0\xaf"sv, R"("\u{fffd}\u{fffd}")"},
      {"\xed\xa0\x80"sv, R"("\u{fffd}\u{fffd}\u{fffd}")"},
      {"\xf4\x90\x80\x80"sv, R"("\u{fffd}\u{fffd}\u{fffd}\u{fffd}")"},
      {"\x80\u00e9"sv, "\"\\u{fffd}\u00e9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.text), c.quoted) << "text bytes: " << hex_bytes(c.text);
  }
}

TEST(TrimTrailingAsciiWhitespace, DropsOnlyTheFiveAsciiSpacesAtTheEnd) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // Trimming works from the end and stops at the first other character, so an inner CRLF survives.
  // A text of nothing but whitespace shrinks to empty.
  const Case cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"text \t\n\f\r", "text"},
      {" \r\n", ""},
      {"", ""},
      {"  leading stays", "  leading stays"},
      {"line\r\nbreak inside\r\n", "line\r\nbreak inside"},
      // Vertical tab and no-break space are not among them.
      {"tab\v", "tab\v"},
      {"nbsp\u00a0", "nbsp\u00a0"},
  };
  for (const auto& c : cases) {
    // Shown in hex because the whitespace that differs could not be seen in the message.
    EXPECT_EQ(trim_trailing_ascii_whitespace(c.text), c.trimmed)
        << "text bytes: " << hex_bytes(c.text);
  }
}

}  // namespace
}  // namespace tarnwick
