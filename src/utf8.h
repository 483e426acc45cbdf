#pragma once

#include <cstddef>
#include <string_view>

/// The character that stands for a byte that does not begin a valid UTF-8 sequence.
inline constexpr char32_t replacement_character = 0xFFFD;

/// One character decoded from the front of a byte string.
struct Decoded {
  char32_t ch = replacement_character;
  /// Bytes that the character takes; 0 when `bytes` holds only the valid start of a longer
  /// sequence, so that more bytes are needed to tell.
  std::size_t size = 0;
};

/// Decodes the first character of `bytes` (not empty). An invalid sequence decodes as
/// replacement_character of size 1, so that the byte after it, a line feed say, stays
/// unread. Overlong forms, surrogates and code points past U+10FFFF are invalid.
Decoded decode_utf8(std::string_view bytes);
