/*
 * Checks the framing of line-based messages: a request gets its kind letter and line feed around a
 * body appended between start and finish, and a received chunk is cut after its first line feed.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(RequestLine, KindLetterGoesInFrontAndLineFeedBehind) {
  for (auto [kind, expected] : {std::pair{submit_kind, "M17 acc1 acc2 25 true\n"},
                                std::pair{rate_kind, "N17 acc1 acc2 25 true\n"}}) {
    Buffer line;
    start_request(line);
    line.append("17 acc1 acc2 25 true");
    finish_request(line, kind);
    EXPECT_EQ(line.view(), expected);
  }
}

TEST(ReplyPart, ThroughFirstLineFeedOrAll) {
  struct Case {
    std::string_view chunk;
    std::size_t size;
    bool complete;
  };
  // The size counts the line feed, so "one\ntwo\n" gives 4 and leaves "two\n". The explicit length
  // keeps the bytes after the NUL.
  const Case cases[] = {
      {"", 0, false},
      {"abc", 3, false},
      {"\n", 1, true},
      {"ok\n", 3, true},
      {"one\ntwo\n", 4, true},
      {"a\r\nb", 3, true},
      {std::string_view("a\0b\n", 4), 4, true},
  };
  for (const Case& c : cases) {
    ReplyPart part = reply_part(c.chunk);
    EXPECT_EQ(part.size, c.size) << c.chunk;
    EXPECT_EQ(part.complete, c.complete) << c.chunk;
  }
}

}  // namespace
