/*
 * Escapes byte by byte; the limit counts input bytes, so 64 may give 256 characters before the
 * dots.
 */
#include "log_safe.h"

std::string log_safe(std::string_view bytes, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Unsigned, so that 0xE9 indexes hex at 14 and 9, not below zero.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  if (bytes.size() > limit) {
    out += "...";
  }
  return out;
}
