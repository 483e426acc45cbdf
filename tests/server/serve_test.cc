/*
 * Checks the replies a rating request can end in, without running a server or a store.
 * rating_reply gets a parsed body and a hand-made Answer, busy_reply just an identifier, and both
 * give a line, an outcome and a level that are compared exactly. The line carries the identifier
 * and ends in a newline; the outcome has neither.
 */
#include "serve.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct ReplyCase {
  std::string body;
  Answer answer;
  std::string line;
  std::string outcome;
  Level level;
};

TEST(RatingReply, AVerdictOnlyFromAStoreThatAnswered) {
  const History known{true, true, 0, 0};
  // The s suffix on the last case keeps the bytes after \0; as a plain literal the body would end
  // at \xff.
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

TEST(RatingReply, AtTheMemoryBudgetTheReplyIsNoVerdict) {
  // No body or Answer goes in, so the reply cannot contain a verdict.
  const RatingReply r = busy_reply("12");
  EXPECT_EQ(r.line, "transaction 12: not rated: the server is busy\n");
  EXPECT_EQ(r.outcome, "not rated: the server is at its memory budget");
  EXPECT_EQ(r.level, Level::warning);
}

}  // namespace
