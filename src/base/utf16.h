#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16_lossy(std::string_view text);

// UTF-8 to UTF-16; nullopt when the text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// The first scalar value of well-formed UTF-8 text and the bytes it takes. A length of 0 means
// that the first byte starts no well-formed sequence (shortest form, no surrogate, at most
// U+10FFFF, complete); readers take that one byte as ill-formed and go on after it.
struct Utf8Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};
[[nodiscard]] Utf8Decoded decode_utf8_front(std::string_view text);

// Calls `visit(char32_t)` for each scalar value; an unpaired surrogate is passed as itself.
template <class Visit>
void for_each_code_point(std::u16string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      visit(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else {
      visit(unit);
    }
  }
}

}  // namespace tarnwick
