/*
 * Pins down the rating rules and the replies built on them. Bodies go through parse_body and are
 * paired with a hand-made History, so no store is opened. rate_transaction turns the pair into a
 * verdict, and rating_reply puts that verdict into a line, an outcome and a level unless the
 * Answer says the store failed. Amounts are counted in whole hundredths, which lets the far-above
 * cases test the limit of ten times the mean to a single hundredth.
 */
#include "rating.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store_thread.h"

namespace {

using namespace std::string_literals;

// The texts are std::string rather than C strings so that an identifier holding a NUL byte keeps
// its full length in both body and line.
struct ReplyCase {
  std::string body;
  Answer answer;
  std::string line;
  std::string outcome;
  Level level;
};

// The failure flag outranks the history: with it set, a known and an empty History give the same
// reply, so a failed lookup cannot pass for "never submitted".
TEST(RatingReply, AVerdictOnlyFromAStoreThatAnswered) {
  const History known{true, true, 0, 0};
  const ReplyCase cases[] = {
      {"7 a b 25 true",
       {0, known, false},
       "transaction 7: genuine\n",
       "rated genuine",
       Level::info},
      {"7 a b 25 true",
       {0, History{}, false},
       "transaction 7: unknown: never submitted\n",
       "rated unknown: never submitted",
       Level::info},
      {"7 a b 25 true",
       {0, known, true},
       "transaction 7: not rated: the store failed\n",
       "not rated: store failed",
       Level::error},
      {"7 a b 25 true",
       {0, History{}, true},
       "transaction 7: not rated: the store failed\n",
       "not rated: store failed",
       Level::error},
      // The identifier comes back as it was sent, whatever its bytes.
      {"\xff\0x a b 1 true"s,
       {0, known, true},
       "transaction \xff\0x: not rated: the store failed\n"s,
       "not rated: store failed",
       Level::error},
  };
  for (const ReplyCase& c : cases) {
    const RatingReply r = rating_reply(parse_body(c.body), c.answer);
    EXPECT_EQ(r.line, c.line) << c.body;
    EXPECT_EQ(r.outcome, c.outcome) << c.body;
    EXPECT_EQ(r.level, c.level) << c.body;
  }
}

TEST(RatingReply, WithoutAVerdictTheReplySaysWhy) {
  // These replies need only the identifier, not a parsed body or an Answer. Being busy is a
  // warning, while running out of memory is an error.
  const struct {
    RatingReply reply;
    std::string line;
    std::string outcome;
    Level level;
  } cases[] = {
      {busy_reply("12"), "transaction 12: not rated: the server is busy\n",
       "not rated: the server is at its memory budget", Level::warning},
      {out_of_memory_reply("12"), "transaction 12: not rated: the server is out of memory\n",
       "not rated: out of memory", Level::error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.line, c.line);
    EXPECT_EQ(c.reply.outcome, c.outcome);
    EXPECT_EQ(c.reply.level, c.level);
  }
}

TEST(Rating, FirstRuleThatAppliesGivesTheVerdict) {
  const History known{true, true, 0, 0};
  const History usual{true, true, 3, 6000};  // three other amounts, mean 20.00
  struct Case {
    const char* body;
    History h;
    const char* verdict;
  };
  // Rows with several faults fix the order of the rules: "-25 false" is fake as declared, not
  // suspicious for its amount. Against `usual`, 200 gives 20000 * 3 = 60000, equal to 10 * 6000
  // and so not above it, while 200.01 gives 60003 and is. Two earlier amounts are too few to judge
  // by, three are enough.
  const Case cases[] = {
      {"17 acc 1 acc2 25 true", known, "malformed, cannot rate"},
      {"17 acc1 acc2 25 maybe", known, "malformed, cannot rate"},
      {"17 acc1 acc2 25 false", known, "fake, as declared"},
      {"17 acc1 acc2 -25 false", known, "fake, as declared"},
      {"17 acc1 acc2 lots true", known, "suspicious: the amount is not a positive number"},
      {"17 acc1 acc2 0 true", known, "suspicious: the amount is not a positive number"},
      {"17 acc1 acc2 10000000000000000 true", known,
       "suspicious: the amount is not a positive number"},  // 17 digits before the point
      {"17 acc1 acc2 0000000000000025 true", known, "genuine"},
      {"17 acc1 acc2 9999999999999999.99 true", known, "genuine"},
      {"17 acc1 acc2 25 true", History{}, "unknown: never submitted"},
      {"17 acc1 acc2 25 true", History{true, false, 0, 0},
       "suspicious: differs from the submitted transaction"},
      {"17 acc1 acc2 25 true", known, "genuine"},
      {"17 acc1 acc2 200 true", usual, "genuine"},  // exactly ten times the mean
      {"17 acc1 acc2 200.01 true", usual, "suspicious: far above the sender's usual amount"},
      {"17 acc1 acc2 0200.01 true", usual, "suspicious: far above the sender's usual amount"},
      {"17 acc1 acc2 9999 true", History{true, true, 2, 200}, "genuine"},  // too little history
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_transaction(parse_body(c.body), c.h), c.verdict) << c.body;
  }
}

// The history of a submitted transaction whose sender's other amounts are `amounts`.
History others(const std::vector<const char*>& amounts) {
  // Starts as submitted with the same body, so the rules on unknown and differing transactions
  // pass and the amounts alone decide. For 1, 1 and 1.01 the result is a count of 3 and a sum of
  // 301.
  History h{true, true, 0, 0};
  for (const char* amount : amounts) {
    h.sender_amounts += 1;
    h.sender_sum += static_cast<SumOfCents>(parse_cents(amount).value());
  }
  return h;
}

std::string_view rate_amount(const char* amount, const History& h) {
  // The body's temporary string is gone once this returns, so the verdict must not be a view into
  // it.
  return rate_transaction(parse_body(std::string("9 acc1 acc2 ") + amount + " true"), h);
}

TEST(Rating, FarAboveIsExactAtTheEdge) {
  const std::string_view far = "suspicious: far above the sender's usual amount";
  struct Case {
    std::vector<const char*> before;
    const char* amount;
    std::string_view verdict;
  };
  // The test is amount * count > 10 * sum, in hundredths. For 0.01, 0.01 and 0.02 the right side
  // is 40: 0.13 gives 39 and passes, 0.14 gives 42 and does not. A mean rounded down to 0.01 first
  // would put the limit at 0.10 and wrongly flag 0.13.
  const Case cases[] = {
      // mean 0.0133...: ten times it is 0.1333...
      {{"0.01", "0.01", "0.02"}, "0.13", "genuine"},
      {{"0.01", "0.01", "0.02"}, "0.14", far},
      // mean 1.0033...: ten times it is 10.033...
      {{"1", "1", "1.01"}, "10.02", "genuine"},
      {{"1", "1", "1.01"}, "10.03", "genuine"},
      {{"1", "1", "1.01"}, "10.04", far},
      // Large amounts, where a mean in floating point loses the last hundredths.
      {{"99999999999999.99", "99999999999999.99", "99999999999999.99"}, "999999999999999.99", far},
      // Exactly ten times the mean.
      {{"99999999999999.99", "99999999999999.99", "99999999999999.99"},
       "999999999999999.90",
       "genuine"},
      {{"9999999999999999.99", "9999999999999999.99", "9999999999999999.99"},
       "9999999999999999.99",
       "genuine"},
      {{"0.01", "0.01", "0.01"}, "9999999999999999.99", far},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_amount(c.amount, others(c.before)), c.verdict) << c.amount;
  }
}

TEST(Rating, FarAboveCannotOverflowWhateverTheHistory) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::string_view far = "suspicious: far above the sender's usual amount";
  struct Case {
    History h;
    const char* amount;
    std::string_view verdict;
  };
  // With `most` amounts of one hundredth each the limit is 0.10, but the products no longer fit in
  // 64 bits. Ten times 2^127 wraps to 0 in 128 bits, which would make even 0.01 look far above. A
  // negative count has to be treated as too little history, not as a huge unsigned number.
  const Case cases[] = {
      {{true, true, most, static_cast<SumOfCents>(most)}, "0.11", far},  // mean 0.01
      {{true, true, most, static_cast<SumOfCents>(most)}, "0.10", "genuine"},
      {{true, true, most, static_cast<SumOfCents>(most) * max_cents},
       "9999999999999999.99",
       "genuine"},
      // Sums no store holds, where ten times the sum would wrap around 128 bits.
      {{true, true, 3, SumOfCents{1} << 127}, "0.01", "genuine"},
      {{true, true, 3, ~SumOfCents{0}}, "9999999999999999.99", "genuine"},
      {{true, true, -5, 0}, "1", "genuine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_amount(c.amount, c.h), c.verdict) << c.amount;
  }
}

}  // namespace
