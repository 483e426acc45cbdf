/*
 * Drives the dialogue with typed input held in files and compares the request line, the action,
 * the prompts and the error text byte for byte. Most tests go through run, which gives prompts and
 * errors a file each and gathers the results in an Outcome. The last two call dialogue directly,
 * because they need a descriptor that fails. Expected prompts are joined from the pinned texts in
 * the order the questions come.
 */
#include "dialogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "fds.h"
#include "prompts.h"

namespace {

using namespace std::string_literals;

using prompts::action;
using prompts::action_retry;
using prompts::fake;
using prompts::fake_retry;
using prompts::opening;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out.append(p);
  }
  return out;
}

// Without a request, line and action both stay empty, while prompts and errors are filled in
// either way.
struct Outcome {
  std::optional<std::string> line;  // the request line, if one was made
  std::optional<Action> action;
  std::string prompts;
  std::string errors;
};

Outcome run(std::string_view typed) {
  Fd in_fd = file_with(typed);
  Fd prompts = empty_file();
  Fd errors = empty_file();
  Input in(in_fd.get(), "/dev/stdin");
  Outcome o;
  if (std::optional<Request> r = dialogue(in, {prompts.get(), errors.get()})) {
    // Copied, because the request is gone when this block ends.
    o.line = std::string(r->line.view());
    o.action = r->action;
  }
  o.prompts = contents(prompts.get());
  o.errors = contents(errors.get());
  return o;
}

const std::string fields = cat({prompts::sender, prompts::receiver, prompts::amount});

// Every prompt as the dialogue writes it, through one retry of each question, against
// the texts pinned with their byte counts.
TEST(Dialogue, PromptsAreExactToTheByte) {
  // The sizes are counted by hand, so an accidental edit of a pinned text shows too. The opening
  // is two lines, of 26 and 19 bytes with their line feeds.
  const std::pair<std::string_view, std::size_t> pinned[] = {
      {opening, 26 + 19},   {prompts::sender, 8}, {prompts::receiver, 10},
      {prompts::amount, 8}, {fake, 18},           {fake_retry, 13},
      {fake, 18},           {action, 59},         {action_retry, 13},
      {action, 59}};
  std::string expected;
  for (const auto& [text, size] : pinned) {
    EXPECT_EQ(text.size(), size) << text;
    expected += text;
  }
  EXPECT_EQ(run("1\n2\n3\n4\nx\nY\nx\nC\n").prompts, expected);
}

TEST(Dialogue, BuildsTheRequestLineFromTheAnswers) {
  struct Case {
    std::string_view typed;
    std::string_view line;
    Action action;
  };
  // The line starts with M for C and N for R, and ends in true when the answer to the fake
  // question is N. Fields go in unescaped: the sender "acc 1" simply adds a blank, an empty one
  // leaves two blanks in a row, and a carriage return, percent signs or invalid UTF-8 stay as
  // typed. "Yes" and "Rate" pass for Y and R, and the final C needs no line feed.
  const Case cases[] = {
      {"17\nacc1\nacc2\n25\nN\nC\n", "M17 acc1 acc2 25 true\n", Action::submit},
      {"17\nacc1\nacc2\n25\nN\nR\n", "N17 acc1 acc2 25 true\n", Action::rate},
      {"17\nacc1\nacc2\n25\nYes\nRate\n", "N17 acc1 acc2 25 false\n", Action::rate},
      {"17\n\nacc2\n25\nN\nC\n", "M17  acc2 25 true\n", Action::submit},  // empty sender
      {"\n\n\n\nY\nC\n", "M    false\n", Action::submit},                 // all empty
      {"17\nacc 1\nacc2\n25\nN\nC\n", "M17 acc 1 acc2 25 true\n", Action::submit},
      {"17\r\n%s%n\nacc2\n-0.5e3\nN\nC\n", "M17\r %s%n acc2 -0.5e3 true\n", Action::submit},
      {"\xC3\x28\n\xFF\n\xE2\x82\n1\nN\nC", "M\xC3\x28 \xFF \xE2\x82 1 true\n", Action::submit},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.typed);
    // PrintToString escapes the control bytes, so a failing case can be told from the message.
    EXPECT_EQ(o.line, std::string(c.line)) << testing::PrintToString(std::string(c.typed));
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.errors, "");
    EXPECT_EQ(o.prompts, cat({opening, fields, fake, action}));
  }
}

// The s suffix gives the literals their full length; a plain literal would be cut at its first NUL
// when converted to a string_view.
TEST(Dialogue, FieldsKeepNulBytes) {
  Outcome o = run("1\0a\nb\0\nc\n2\nN\nC\n"s);
  EXPECT_EQ(o.line, "M1\0a b\0 c 2 true\n"s);
}

TEST(Dialogue, RejectedLettersRepeatTheQuestion) {
  // Lower case, blank, Enter alone, a digit, a two-byte letter, an invalid byte.
  Outcome o = run("1\n2\n3\n4\ny\n \n\n7\n\xC3\x89\n\xC3\nN\nc\nr\nÉ\nR\n");
  EXPECT_EQ(o.line, "N1 2 3 4 true\n");
  std::string prompts = cat({opening, fields, fake});
  // Each of the six rejected lines costs one retry text and the question again. The two-byte
  // letter counts once, not once per byte.
  for (int i = 0; i < 6; ++i) {
    prompts += cat({fake_retry, fake});
  }
  prompts += action;
  // The second question refuses c, r and É in the same way before R is taken.
  for (int i = 0; i < 3; ++i) {
    prompts += cat({action_retry, action});
  }
  EXPECT_EQ(o.prompts, prompts);
  EXPECT_EQ(o.errors, "");
}

TEST(Dialogue, EndOfInputAtALetterQuestionEndsTheDialogueWithOneErrorLine) {
  struct Case {
    std::string_view typed;
    std::string prompts;
  };
  // End of input in a field does not stop the dialogue: with nothing typed, all four field prompts
  // still appear, and only the letter question gives up. A rejected letter before the end adds its
  // retry text and the repeated question.
  const Case cases[] = {
      {"", cat({opening, fields, fake})},
      {"1\n2\n3\n4\n", cat({opening, fields, fake})},
      {"1\n2\n3\n4\nx\n", cat({opening, fields, fake, fake_retry, fake})},
      {"1\n2\n3\n4\nY\n", cat({opening, fields, fake, action})},
      {"1\n2\n3\n4\nY\nq\n", cat({opening, fields, fake, action, action_retry, action})},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.typed);
    EXPECT_EQ(o.line, std::nullopt);
    EXPECT_EQ(o.errors, "EOF\n");
    EXPECT_EQ(o.prompts, c.prompts);
  }
}

TEST(Dialogue, UnreadableInputIsReportedOnce) {
  Fd prompts = empty_file();
  Fd errors = empty_file();
  // Descriptor -1 makes reading fail with EBADF. The exact comparison below allows the message
  // only once, though several answers are asked for.
  Input in(-1, "/dev/stdin");
  EXPECT_EQ(dialogue(in, {prompts.get(), errors.get()}), std::nullopt);
  EXPECT_EQ(contents(errors.get()), "read /dev/stdin: bad file descriptor\n");
}

TEST(Dialogue, AnErrorLineThatCannotBeWrittenGoesWithItsReasonToThePrompts) {
  Fd in_fd = file_with("1\n2\n3\n4\n");
  Fd prompts = empty_file();
  // On Linux this device opens normally but fails every write with ENOSPC, so the error line is
  // lost only when it is written.
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Input in(in_fd.get(), "/dev/stdin");
  EXPECT_EQ(dialogue(in, {prompts.get(), full.get()}), std::nullopt);
  // The input ends at the fake question, so the lost EOF line follows that prompt, and the reason
  // comes after it.
  EXPECT_EQ(contents(prompts.get()),
            cat({opening, fields, fake, "EOF\nwrite /dev/stdout: no space left on device\n"}));
}

}  // namespace
