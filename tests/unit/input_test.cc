#include "input.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "fds.h"
#include "utf8.h"

namespace {

using namespace std::string_literals;

std::string line_of(Input& in) {
  Buffer b;
  in.read_line(b);
  return std::string(b.view());
}

TEST(InputLines, EachLineExactlyOnceWithItsLineFeedRemoved) {
  Fd fd = file_with("17\nacc 1\r\n\n%s\0x\xff\nlast"s);
  Input in(fd.get(), "test");
  EXPECT_EQ(line_of(in), "17");
  EXPECT_EQ(line_of(in), "acc 1\r");
  EXPECT_EQ(line_of(in), "");
  EXPECT_EQ(line_of(in), "%s\0x\xff"s);
  EXPECT_EQ(line_of(in), "last");
  EXPECT_EQ(line_of(in), "");  // the end of input gives an empty answer, every time
  EXPECT_EQ(line_of(in), "");
}

TEST(InputLines, LineLongerThanAnyBufferAndSplitAcrossReads) {
  std::string big(300'000, 'x');
  big[123'456] = '\0';
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < big.size(); at += 50'000) {
    pieces.push_back(big.substr(at, 50'000));
  }
  pieces.back() += "\nab";
  pieces.push_back("c\n");
  PieceFeed fd(pieces);
  Input in(fd.get(), "test");
  const std::string first = line_of(in);
  EXPECT_EQ(first.size(), big.size());
  EXPECT_TRUE(first == big);
  EXPECT_EQ(line_of(in), "abc");
}

TEST(InputLines, AnswersAfterALongOneComeInOneReadAndAllLandAtTheirPrompts) {
  // Read from a file, the long answer's last read brings far more of the answers after
  // it than one ordinary read holds.
  std::string big(3 << 20, 'b');
  big[2'000'001] = 'm';
  const std::string next(300'000, 'n');
  Fd fd = file_with("a\n" + big + "\n" + next + "\nlast\nY\n");
  Input in(fd.get(), "test");
  EXPECT_EQ(line_of(in), "a");
  const std::string got = line_of(in);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(line_of(in) == next);
  EXPECT_EQ(line_of(in), "last");
  EXPECT_EQ(in.read_letter().ch, U'Y');
  EXPECT_TRUE(in.read_letter().eof);
}

TEST(InputLetters, FirstCharacterCountsAndTheRestOfItsLineIsDropped) {
  struct Case {
    std::vector<std::string> pieces;
    char32_t letter;
    std::string next_line;
  };
  const Case cases[] = {
      {{"Yes\nnext\n"}, U'Y', "next"},
      {{"\nnext\n"}, U'\n', "next"},  // Enter alone: the line feed is the answer
      {{"\xC3\x89\nnext\n"}, U'\u00C9', "next"},
      {{"\xC3\nnext\n"}, replacement_character, "next"},      // invalid byte, line feed kept
      {{"\xC3", "\x89rest\n", "next\n"}, U'\u00C9', "next"},  // a character split across reads
      {{"Y", "es", "\n", "next\n"}, U'Y', "next"},  // the rest of a piped line arrives late
      {{"\xE2\x82"}, replacement_character, ""},    // incomplete at the end of input
  };
  for (const Case& c : cases) {
    PieceFeed fd(c.pieces);
    Input in(fd.get(), "test");
    Letter l = in.read_letter();
    EXPECT_FALSE(l.eof);
    EXPECT_FALSE(l.err);
    EXPECT_EQ(l.ch, c.letter) << testing::PrintToString(c.pieces);
    EXPECT_EQ(line_of(in), c.next_line) << testing::PrintToString(c.pieces);
  }
}

TEST(InputLetters, EndOfInputAndFailedReads) {
  Fd empty = file_with("");
  Input at_end(empty.get(), "test");
  EXPECT_TRUE(at_end.read_letter().eof);
  EXPECT_TRUE(at_end.read_letter().eof);

  Input closed(-1, "test");
  Letter l = closed.read_letter();
  EXPECT_FALSE(l.eof);
  EXPECT_EQ(l.err.code, EBADF);
  EXPECT_STREQ(l.err.call, "read");
}

TEST(InputLetters, OnATerminalTheRestOfALineIsDroppedWithoutReadingAgain) {
  alarm(10);  // a read that waited here would wait for ever
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd m(master);
  Fd s(slave);
  // Ctrl-D ends a read without a line feed; "R\n" is the next typed line.
  const std::string typed = "Ab\x04R\n";
  ASSERT_EQ(::write(m.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  Input in(s.get(), "tty");
  EXPECT_EQ(in.read_letter().ch, U'A');
  EXPECT_EQ(in.read_letter().ch, U'R');
  alarm(0);
}

}  // namespace
