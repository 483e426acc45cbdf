#include "utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
  std::string_view bytes;
  char32_t ch;
  std::size_t size;
};

// Size 0 means "the start of a longer character: more bytes needed".
const Case cases[] = {
    {"Y", U'Y', 1},
    {"\n", U'\n', 1},
    {std::string_view("\0x", 2), U'\0', 1},
    {"\xC3\x89", U'\u00C9', 2},              // É
    {"\xE2\x82\xAC!", U'\u20AC', 3},         // €, then more
    {"\xF0\x9F\x98\x80", U'\U0001F600', 4},  // an emoji
    {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},  // the last code point
    {"\xC3", replacement_character, 0},      // incomplete two-byte
    {"\xE2\x82", replacement_character, 0},  // incomplete three-byte
    {"\xF0\x9F\x98", replacement_character, 0},
    {"\xC3\n", replacement_character, 1},  // an invalid byte leaves the line feed
    {"\x80", replacement_character, 1},    // a lone continuation byte
    {"\xFF", replacement_character, 1},
    {"\xC0\xAF", replacement_character, 1},  // overlong "/"
    {"\xE0\x80\xAF", replacement_character, 1},
    {"\xED\xA0\x80", replacement_character, 1},      // a surrogate
    {"\xF4\x90\x80\x80", replacement_character, 1},  // past U+10FFFF
    {"\xF5\x80\x80\x80", replacement_character, 1},
    {"\xE2\x28\xA1", replacement_character, 1},  // a bad second byte
    {"\xEF\xBF\xBD", replacement_character, 3},  // U+FFFD typed as itself
};

TEST(DecodeUtf8, Cases) {
  for (const Case& c : cases) {
    Decoded d = decode_utf8(c.bytes);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.bytes));
    if (c.size != 0) {
      EXPECT_EQ(d.ch, c.ch) << testing::PrintToString(std::string(c.bytes));
    }
  }
}

}  // namespace
