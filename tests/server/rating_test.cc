#include "rating.h"

#include <gtest/gtest.h>

namespace {

TEST(Rating, FirstRuleThatAppliesGivesTheVerdict) {
  const History known{true, true, 0, 0};
  const History usual{true, true, 3, 2000};  // three earlier amounts, mean 20.00
  struct Case {
    const char* body;
    History h;
    const char* verdict;
  };
  const Case cases[] = {
      {"17 acc 1 acc2 25 true", known, "malformed, cannot rate"},
      {"17 acc1 acc2 25 maybe", known, "malformed, cannot rate"},
      {"17 acc1 acc2 25 false", known, "fake, as declared"},
      {"17 acc1 acc2 -25 false", known, "fake, as declared"},
      {"17 acc1 acc2 lots true", known, "suspicious: the amount is not a positive number"},
      {"17 acc1 acc2 0 true", known, "suspicious: the amount is not a positive number"},
      {"17 acc1 acc2 25 true", History{}, "unknown: never submitted"},
      {"17 acc1 acc2 25 true", History{true, false, 0, 0},
       "suspicious: differs from the submitted transaction"},
      {"17 acc1 acc2 25 true", known, "genuine"},
      {"17 acc1 acc2 200 true", usual, "genuine"},  // exactly ten times the mean
      {"17 acc1 acc2 200.01 true", usual, "suspicious: far above the sender's usual amount"},
      {"17 acc1 acc2 9999 true", History{true, true, 2, 100}, "genuine"},  // too little history
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rate_transaction(parse_body(c.body), c.h), c.verdict) << c.body;
  }
}

TEST(Rating, ReplyLineNamesTheTransaction) {
  EXPECT_EQ(reply_line("17", "genuine"), "transaction 17: genuine\n");
  EXPECT_EQ(reply_line("", "unknown: never submitted"), "transaction : unknown: never submitted\n");
}

}  // namespace
