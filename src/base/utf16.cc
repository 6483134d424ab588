/*
 * Converts text between UTF-8 and UTF-16, in a strict form that gives nullopt for ill-formed input
 * and a lossy form that puts U+FFFD in its place. Both directions go through single code points:
 * for_each_code_point feeds append_utf8, and decode_utf8_front feeds append_utf16. The two UTF-8
 * readers share one loop, which always produces the whole text and only reports whether it was
 * well-formed.
 */
#include "base/utf16.h"

namespace tarnwick {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // The 20 bits left after the subtraction are split in two: U+1F600 leaves 0xF600, whose upper
    // part 0x3D gives 0xD83D and whose lower part 0x200 gives 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

}  // namespace

Utf8Decoded decode_utf8_front(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF. They
  // match no branch, as do stray continuation bytes, so length stays 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  }
  if (length == 0 || text.size() < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return {};
    c = (c << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 9F BF decodes to 0x7FF, below the minimum
  // 0x800; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
  if (c < minimum || c > 0x10FFFF || is_surrogate(c)) return {};
  return {c, length};
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  bool valid = true;
  for_each_code_point(text, [&](char32_t c) {
    // The visitor cannot stop the walk, so the surrogate is encoded all the same and the whole
    // output is dropped afterwards.
    if (is_surrogate(c)) valid = false;
    append_utf8(out, c);
  });
  if (!valid) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text,
                      [&](char32_t c) { append_utf8(out, is_surrogate(c) ? REPLACEMENT : c); });
  return out;
}

namespace {

// UTF-8 to UTF-16; each ill-formed byte becomes U+FFFD and clears `valid`.
std::u16string decode_utf8(std::string_view text, bool& valid) {
  std::u16string out;
  // Enough for any input, because no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Decoded decoded = decode_utf8_front(text.substr(i));
    if (decoded.length == 0) {
      valid = false;
      append_utf16(out, REPLACEMENT);
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // becomes U+FFFD, U+FFFD, "A".
      ++i;
      continue;
    }
    append_utf16(out, decoded.code_point);
    i += decoded.length;
  }
  return out;
}

}  // namespace

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  bool valid = true;
  return decode_utf8(text, valid);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  bool valid = true;
  std::u16string out = decode_utf8(text, valid);
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace tarnwick
