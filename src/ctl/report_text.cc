/*
 * Makes any text fit on one report line, either quoted with its control characters escaped or with
 * its lines joined.
 */
#include "ctl/report_text.h"

namespace tarnwick {

std::string in_quotes(std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned cast matters here: as negative chars, UTF-8 bytes from 0x80 up would count as
    // below 0x20 and be escaped.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  for (const char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace tarnwick
