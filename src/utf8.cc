/*
 * Decodes one UTF-8 character. lead_of turns the first byte into a length, its payload bits and
 * the range allowed for the second byte; decode_utf8 then checks and folds in the continuation
 * bytes.
 */
#include "utf8.h"

namespace {

struct Lead {
  std::size_t size;  // 0: not a lead byte
  char32_t bits;
  // The valid range of the second byte, narrowed to exclude overlong forms, surrogates
  // and code points past U+10FFFF.
  unsigned low;
  unsigned high;
};

constexpr Lead lead_of(unsigned b) {
  if (b < 0x80) {
    return {1, b, 0, 0};
  }
  if (b < 0xC2) {
    return {0, 0, 0, 0};
  }
  if (b < 0xE0) {
    return {2, b & 0x1Fu, 0x80, 0xBF};
  }
  if (b < 0xF0) {
    return {3, b & 0x0Fu, b == 0xE0 ? 0xA0u : 0x80u, b == 0xED ? 0x9Fu : 0xBFu};
  }
  if (b < 0xF5) {
    return {4, b & 0x07u, b == 0xF0 ? 0x90u : 0x80u, b == 0xF4 ? 0x8Fu : 0xBFu};
  }
  return {0, 0, 0, 0};
}

}  // namespace

Decoded decode_utf8(std::string_view bytes) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  if (lead.size == 0) {
    return {replacement_character, 1};
  }
  char32_t ch = lead.bits;
  for (std::size_t i = 1; i < lead.size; ++i) {
    // Every byte so far fits, so more input could complete the sequence; testing first keeps the
    // read below in bounds.
    if (i == bytes.size()) {
      return {replacement_character, 0};
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned low = i == 1 ? lead.low : 0x80;
    const unsigned high = i == 1 ? lead.high : 0xBF;
    if (b < low || b > high) {
      return {replacement_character, 1};
    }
    // E2 82 AC grows from 0x2 through 0x82 to 0x20AC.
    ch = (ch << 6) | (b & 0x3Fu);
  }
  return {ch, lead.size};
}
