/*
 * Checks that log_safe turns control, quote, backslash and non-ASCII bytes into hex escapes and
 * marks shortened text with dots.
 */
#include "log_safe.h"

#include <gtest/gtest.h>

namespace {

TEST(LogSafe, RequestBytesCannotBreakALogLine) {
  EXPECT_EQ(log_safe("17"), "17");
  EXPECT_EQ(log_safe("a\rb\nc\x1b[2J"), "a\\x0db\\x0ac\\x1b[2J");
  EXPECT_EQ(log_safe("q\"b\\"), "q\\x22b\\x5c");
  EXPECT_EQ(log_safe("\xc3\x89"), "\\xc3\\x89");
  EXPECT_EQ(log_safe("abcdef", 4), "abcd...");
}

}  // namespace
