#include "budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Ids = std::vector<LineBudget::Id>;

TEST(LineBudget, CountsWhatFitsAndDropsNothing) {
  LineBudget b(100);
  EXPECT_EQ(b.grow(1, 40), Ids{});
  EXPECT_EQ(b.grow(2, 30), Ids{});
  EXPECT_EQ(b.grow(1, 30), Ids{});
  EXPECT_EQ(b.used(), 100U);
}

TEST(LineBudget, DropsTheLargestOtherLineFirst) {
  LineBudget b(100);
  b.grow(1, 20);
  b.grow(2, 50);
  b.grow(3, 25);
  EXPECT_EQ(b.grow(4, 10), Ids{2});
  EXPECT_EQ(b.used(), 55U);
}

TEST(LineBudget, OfLinesEquallyLargeTheLaterGoes) {
  LineBudget b(100);
  b.grow(1, 30);
  b.grow(2, 30);
  b.grow(3, 30);
  EXPECT_EQ(b.grow(4, 29), Ids{3});
  EXPECT_EQ(b.grow(4, 5), Ids{});
  EXPECT_EQ(b.used(), 94U);
}

TEST(LineBudget, TheGrowingLineGoesWhenItIsTheLargest) {
  LineBudget b(100);
  b.grow(1, 60);
  b.grow(2, 30);
  EXPECT_EQ(b.grow(1, 20), Ids{1});
  EXPECT_EQ(b.used(), 30U);
  // A new line that would be the largest goes itself, and the others stay.
  EXPECT_EQ(b.grow(5, 80), Ids{5});
  EXPECT_EQ(b.used(), 30U);
}

TEST(LineBudget, ReleaseGivesBackEverythingHeld) {
  LineBudget b(100);
  b.grow(1, 60);
  b.grow(1, 30);
  b.release(1);
  b.release(1);
  b.release(7);
  EXPECT_EQ(b.used(), 0U);
  EXPECT_EQ(b.grow(2, 100), Ids{});
}

TEST(LineBudget, ALineAloneOverTheLimitGoes) {
  LineBudget b(100);
  EXPECT_EQ(b.grow(1, 101), Ids{1});
  EXPECT_EQ(b.used(), 0U);
}

}  // namespace
