#include "budget.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

// Shares of one budget of 100 bytes, named by number, that note when they are dropped.
class Budget : public testing::Test {
 protected:
  MemoryBudget::Share& share(int name) {
    auto& s = shares_[name];
    if (!s) {
      s = std::make_unique<MemoryBudget::Share>(budget_,
                                                [this, name] { dropped_.push_back(name); });
    }
    return *s;
  }
  void end(int name) { shares_.erase(name); }

  MemoryBudget budget_{100};
  std::vector<int> dropped_;  // in the order the budget dropped them
  std::map<int, std::unique_ptr<MemoryBudget::Share>> shares_;
};

using Names = std::vector<int>;

TEST_F(Budget, CountsWhatFitsAndDropsNothing) {
  EXPECT_TRUE(share(1).make_room_for_line(40));
  EXPECT_TRUE(share(2).make_room_for_line(30));
  EXPECT_TRUE(share(1).make_room_for_line(70));
  EXPECT_EQ(budget_.used(), 100U);
  EXPECT_EQ(share(1).bytes(), 70U);
  // Each call gives the line's size; a line does not shrink.
  EXPECT_TRUE(share(1).make_room_for_line(50));
  EXPECT_EQ(share(1).bytes(), 70U);
  EXPECT_EQ(dropped_, Names{});
}

TEST_F(Budget, DropsTheLargestOtherLineFirst) {
  share(1).make_room_for_line(20);
  share(2).make_room_for_line(50);
  share(3).make_room_for_line(25);
  EXPECT_TRUE(share(4).make_room_for_line(10));
  EXPECT_EQ(dropped_, Names{2});
  EXPECT_TRUE(share(2).dropped());
  EXPECT_EQ(share(2).bytes(), 0U);
  EXPECT_FALSE(share(2).make_room_for_line(1));
  EXPECT_EQ(budget_.used(), 55U);
}

TEST_F(Budget, OfLinesEquallyLargeTheLaterGoes) {
  share(1).make_room_for_line(30);
  share(2).make_room_for_line(30);
  share(3).make_room_for_line(30);
  EXPECT_TRUE(share(4).make_room_for_line(29));
  EXPECT_TRUE(share(4).make_room_for_line(34));
  EXPECT_EQ(dropped_, Names{3});
  EXPECT_EQ(budget_.used(), 94U);
}

TEST_F(Budget, TheGrowingLineGoesWhenItIsTheLargest) {
  share(1).make_room_for_line(60);
  share(2).make_room_for_line(30);
  EXPECT_FALSE(share(1).make_room_for_line(80));
  // Told by the result, not by the call the others get.
  EXPECT_EQ(dropped_, Names{});
  EXPECT_TRUE(share(1).dropped());
  EXPECT_EQ(budget_.used(), 30U);
  // A new line that would be the largest goes itself, and the others stay.
  EXPECT_FALSE(share(5).make_room_for_line(80));
  EXPECT_FALSE(share(6).make_room_for_line(101));
  EXPECT_EQ(budget_.used(), 30U);
  EXPECT_FALSE(share(2).dropped());
}

TEST_F(Budget, AnEndedShareGivesBackAllItHeld) {
  share(1).make_room_for_line(60);
  share(1).make_room_for_line(90);
  share(2).make_room_for_work(10);
  end(1);
  end(2);
  end(7);
  EXPECT_EQ(budget_.used(), 0U);
  EXPECT_TRUE(share(3).make_room_for_line(100));
  EXPECT_EQ(dropped_, Names{});
}

TEST_F(Budget, WorkUnderWayIsNeverDropped) {
  EXPECT_TRUE(share(1).make_room_for_work(70));
  share(2).make_room_for_line(20);
  // 3 would pass the budget: of the unfinished lines it is the largest, with 2.
  EXPECT_FALSE(share(3).make_room_for_line(20));
  EXPECT_TRUE(share(4).make_room_for_line(5));
  EXPECT_TRUE(share(5).make_room_for_line(10));
  EXPECT_EQ(dropped_, Names{2});
  EXPECT_EQ(share(1).bytes(), 70U);
  // No unfinished line is dropped when it would not make room enough.
  EXPECT_FALSE(share(6).make_room_for_line(40));
  EXPECT_EQ(dropped_, Names{2});
  EXPECT_EQ(budget_.used(), 85U);
}

TEST_F(Budget, ACompleteRequestMakesRoomOrIsRefused) {
  share(1).make_room_for_line(30);
  share(2).make_room_for_line(40);
  EXPECT_TRUE(share(3).make_room_for_work(50));
  EXPECT_EQ(dropped_, Names{2});
  EXPECT_TRUE(share(4).make_room_for_work(40));
  EXPECT_EQ(dropped_, (Names{2, 1}));
  // The work under way leaves too little: refused, and the share holds nothing.
  share(5).make_room_for_line(5);
  EXPECT_FALSE(share(5).make_room_for_work(20));
  EXPECT_EQ(share(5).bytes(), 0U);
  EXPECT_EQ(budget_.used(), 90U);
  // A request whose line was counted already needs no more room for it.
  share(6).make_room_for_line(10);
  EXPECT_TRUE(share(6).make_room_for_work(10));
  EXPECT_TRUE(share(6).make_room_for_work(4));
  EXPECT_EQ(budget_.used(), 94U);
}

TEST_F(Budget, ARefusedRequestDropsNoLineInVain) {
  share(1).make_room_for_line(30);
  share(2).make_room_for_work(60);
  EXPECT_FALSE(share(3).make_room_for_work(45));
  EXPECT_EQ(dropped_, Names{});
  EXPECT_EQ(share(1).bytes(), 30U);
}

TEST_F(Budget, AHeldLineIsNoLongerDroppable) {
  share(1).make_room_for_line(40);
  EXPECT_TRUE(share(1).make_room_for_work(40));
  EXPECT_FALSE(share(2).make_room_for_line(61));
  EXPECT_TRUE(share(3).make_room_for_line(60));
  EXPECT_EQ(dropped_, Names{});
  EXPECT_EQ(budget_.used(), 100U);
}

TEST_F(Budget, TheHighWaterMarkIsTheMostEverHeld) {
  share(1).make_room_for_line(70);
  share(2).make_room_for_work(25);
  end(1);
  share(3).make_room_for_line(50);
  EXPECT_FALSE(share(4).make_room_for_line(80));
  EXPECT_EQ(budget_.high_water(), 95U);
  EXPECT_EQ(budget_.used(), 75U);
}

}  // namespace

// Two loops' budgets counted in one total, as the process shows it.
TEST(BudgetTotal, CountsEveryBudgetTogether) {
  BudgetTotal total;
  MemoryBudget a(100, &total);
  MemoryBudget b(100, &total);
  {
    MemoryBudget::Share one(a, [] {});
    MemoryBudget::Share two(b, [] {});
    EXPECT_TRUE(one.make_room_for_work(70));
    EXPECT_TRUE(two.make_room_for_work(60));
    EXPECT_EQ(total.used(), 130U);
    // Each budget keeps to its own limit: the other's room is not this one's.
    MemoryBudget::Share three(a, [] {});
    EXPECT_FALSE(three.make_room_for_work(40));
    EXPECT_EQ(total.used(), 130U);
    MemoryBudget::Share four(b, [] {});
    EXPECT_TRUE(four.make_room_for_line(30));
    EXPECT_EQ(total.used(), 160U);
  }
  EXPECT_EQ(total.used(), 0U);
  EXPECT_EQ(total.high_water(), 160U);
}
