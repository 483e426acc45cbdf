/*
 * Builds the request in one Buffer while the questions are asked, so each free-text answer is read
 * straight into its place in the line. The two letter questions come last: one picks the word
 * appended, the other the kind given to finish_request and the action returned. Only they can
 * abandon the request.
 */
#include "dialogue.h"

#include <string_view>

#include "console.h"
#include "error.h"
#include "wire.h"

namespace {

struct LetterQuestion {
  std::string_view prompt;
  std::string_view retry;
  char32_t first;  // the only two answers taken
  char32_t second;
};

constexpr LetterQuestion fake_question{"Is it fake?(Y/N):\n", "type Y or N:\n", U'Y', U'N'};
constexpr LetterQuestion action_question{
    "What do you want to do with it? creantTrans or Rate?(C/R):\n", "type C or R:\n", U'C', U'R'};

// Asks until one of the two letters comes; nothing when input fails, which would only
// fail again at every repetition.
std::optional<char32_t> ask(Input& in, Console con, const LetterQuestion& q) {
  for (;;) {
    write_or_drop(con.stderr_fd, q.prompt);
    Letter letter = in.read_letter();
    if (letter.eof) {
      print_error_line(con, eof_error_line);
      return std::nullopt;
    }
    if (letter.err) {
      print_error_line(con, stream_error_line(in.name(), letter.err));
      return std::nullopt;
    }
    if (letter.ch == q.first || letter.ch == q.second) {
      return letter.ch;
    }
    // Case counts: `y` lands here, and the whole prompt follows again.
    write_or_drop(con.stderr_fd, q.retry);
  }
}

}  // namespace

std::optional<Request> dialogue(Input& in, Console con) {
  Buffer line;
  start_request(line);
  write_or_drop(con.stderr_fd, "Create your transaction: \nID of transaction:\n");
  // No failure is reported here: at the end of input the field stays empty and the dialogue goes
  // on to the next prompt.
  in.read_line(line);
  for (std::string_view prompt : {"Sender:\n", "Receiver:\n", "Amount:\n"}) {
    write_or_drop(con.stderr_fd, prompt);
    // The space goes in before the answer, so an empty one keeps its place: `7`, nothing, `Bob`
    // give `7  Bob`.
    line.append(' ');
    in.read_line(line);
  }

  const auto fake = ask(in, con, fake_question);
  if (!fake) {
    return std::nullopt;
  }
  line.append(' ');
  line.append(genuineness_word(*fake == U'Y'));

  const auto action = ask(in, con, action_question);
  if (!action) {
    return std::nullopt;
  }
  const bool submit = *action == U'C';
  finish_request(line, submit ? submit_kind : rate_kind);
  return Request{submit ? Action::submit : Action::rate, std::move(line)};
}
