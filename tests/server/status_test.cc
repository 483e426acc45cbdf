#include "status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, Words) {
  struct Case {
    Served served;
    std::size_t used, limit;
    const char* line;
  };
  const Case cases[] = {
      {{0, 0, 0},
       0,
       64 << 20,
       "0 stored, 0 rated, 0 refused in the last minute; memory budget 0 % used"},
      {{1204, 33, 2},
       671089,
       64 << 20,
       "1,204 stored, 33 rated, 2 refused in the last minute; memory budget 1 % used"},
      {{999, 1000, 1234567},
       64 << 20,
       64 << 20,
       "999 stored, 1,000 rated, 1,234,567 refused in the last minute; memory budget 100 % used"},
      {{18446744073709551615U, 100000, 12},
       49,
       100,
       "18,446,744,073,709,551,615 stored, 100,000 rated, 12 refused in the last minute; memory "
       "budget 49 % used"},
      {{1, 1, 1},
       3,
       200,
       "1 stored, 1 rated, 1 refused in the last minute; memory budget 2 % used"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_line(c.served, c.used, c.limit), c.line);
  }
}

TEST(MinuteWindow, CountsWhatTheLastMinuteAdded) {
  MinuteWindow window;
  constexpr std::uint64_t per_sample = 60 / status_period.count();
  // Before a minute has passed, the window reaches back to the start.
  Served last{};
  for (std::uint64_t k = 1; k <= per_sample; ++k) {
    last = window.add({k * 10, k, 0});
  }
  EXPECT_EQ(last.stored, per_sample * 10);
  EXPECT_EQ(last.rated, per_sample);
  // From then on, only what came within the minute: 10 stored a sample, and one refusal.
  last = window.add({(per_sample + 1) * 10, per_sample + 1, 1});
  EXPECT_EQ(last.stored, per_sample * 10);
  EXPECT_EQ(last.rated, per_sample);
  EXPECT_EQ(last.refused, 1U);
  // A quiet minute counts nothing.
  for (std::uint64_t k = 0; k < per_sample; ++k) {
    last = window.add({(per_sample + 1) * 10, per_sample + 1, 1});
  }
  EXPECT_EQ(last.stored, 0U);
  EXPECT_EQ(last.rated, 0U);
  EXPECT_EQ(last.refused, 0U);
}

}  // namespace
