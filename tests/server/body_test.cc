/*
 * Checks how a request's text is split into its fields, how its last word becomes a truth value,
 * and how an amount becomes whole cents. Text that is not well formed still yields the fields that
 * could be found, with well_formed false. A word or amount that is not accepted gives an empty
 * optional, not a default value.
 */
#include "body.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// With a blank too many, as in "17 acc 1 acc2 25 true", the id and sender come from the front, the
// amount and word from the back, and the receiver keeps the rest, "1 acc2".
TEST(ParseBody, Fields) {
  struct Case {
    // A std::string, not a char pointer, so that the zero byte in the last row does not end the
    // text.
    std::string text;
    std::string id, sender, receiver, amount, word;
    bool well_formed;
  };
  const Case cases[] = {
      {"17 acc1 acc2 25 true", "17", "acc1", "acc2", "25", "true", true},
      {"17  acc2 25 true", "17", "", "acc2", "25", "true", true},             // empty sender
      {"17 acc1  25 false", "17", "acc1", "", "25", "false", true},           // empty receiver
      {"    false", "", "", "", "", "false", true},                           // all empty
      {"17 acc 1 acc2 25 true", "17", "acc", "1 acc2", "25", "true", false},  // blank in a field
      {"17 acc1 25 true", "17", "acc1", "", "25", "true", false},             // a field missing
      {"17 25 true", "17", "", "", "25", "true", false},
      {"17 true", "17", "", "", "", "", false},
      {"17", "17", "", "", "", "", false},
      {"", "", "", "", "", "", false},
      {"a\0b \xff\xfe x\r 1.5 true"s, "a\0b"s, "\xff\xfe", "x\r", "1.5", "true", true},
  };
  for (const Case& c : cases) {
    const Body b = parse_body(c.text);
    EXPECT_EQ(b.id, c.id) << c.text;
    EXPECT_EQ(b.sender, c.sender) << c.text;
    EXPECT_EQ(b.receiver, c.receiver) << c.text;
    EXPECT_EQ(b.amount, c.amount) << c.text;
    EXPECT_EQ(b.genuine_word, c.word) << c.text;
    EXPECT_EQ(b.well_formed, c.well_formed) << c.text;
  }
}

// The match is exact: "True" and an empty word give no value, which differs from false.
TEST(ParseBody, GenuinenessWord) {
  EXPECT_EQ(parse_body("1 a b 2 true").genuine, true);
  EXPECT_EQ(parse_body("1 a b 2 false").genuine, false);
  EXPECT_EQ(parse_body("1 a b 2 True").genuine, std::nullopt);
  EXPECT_EQ(parse_body("1 a b 2 ").genuine, std::nullopt);
}

// One decimal counts tenths, so "0.5" is 50 cents. The largest amount, 9999999999999999.99, is
// 999999999999999999 cents, which fits in 64 bits.
TEST(ParseCents, PositiveDecimalsWithAtMostTwoPlaces) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"25", 2500},
      {"0.5", 50},
      {"1200.75", 120075},
      {"007", 700},
      {"0", {}},
      {"0.00", {}},
      {"-5", {}},
      {"+5", {}},
      {"1.", {}},
      {".5", {}},
      {"1.234", {}},
      {"1e3", {}},
      {"", {}},
      {"12 ", {}},
      {"1,5", {}},
      {"0.01", 1},
      {"00.5", 50},
      {"000", {}},
      {"00.00", {}},
      // Leading zeros do not count towards the 16 digits before the point.
      {"0000000000000025", 2500},
      {"1000000000000000", 100000000000000000},
      {"9999999999999999.99", max_cents},
      {"000000000000000000000009999999999999999.99", max_cents},
      {"10000000000000000", {}},  // 17 digits: past the limit
      {"99999999999999999.99", {}},
  };
  for (auto [text, cents] : cases) {
    EXPECT_EQ(parse_cents(text), cents) << text;
  }
}

}  // namespace
