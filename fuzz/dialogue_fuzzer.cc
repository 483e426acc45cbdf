// Feeds arbitrary bytes to the dialogue as its standard input, read through a buffer of
// arbitrary size, and checks the outcome against a plain model of what must happen.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dialogue.h"
#include "fds.h"
#include "prompts.h"

namespace {

constexpr std::string_view field_prompts[] = {prompts::sender, prompts::receiver, prompts::amount};

// The model works on the whole input at once: a field is everything up to the next line
// feed; a question is answered by the line's first byte (the letters taken are all
// ASCII, and no UTF-8 sequence holds a line feed), and consumes the line through its
// line feed. Nothing left means the end of input.
struct Model {
  std::string_view rest;
  std::string shown{};  // what standard error must show
  std::string line = "?";

  std::string_view take_line() {
    const std::size_t lf = rest.find('\n');
    std::string_view line_text = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    return line_text;
  }

  std::optional<char> ask(std::string_view prompt, std::string_view retry, char a, char b) {
    for (;;) {
      shown += prompt;
      if (rest.empty()) {
        return std::nullopt;
      }
      const char first = rest[0];
      take_line();
      if (first == a || first == b) {
        return first;
      }
      shown += retry;
    }
  }

  std::optional<std::string> run() {
    shown += prompts::opening;
    line += take_line();
    for (std::string_view p : field_prompts) {
      shown += p;
      line += ' ';
      line += take_line();
    }
    auto fake = ask(prompts::fake, prompts::fake_retry, 'Y', 'N');
    if (!fake) {
      return std::nullopt;
    }
    line += *fake == 'Y' ? " false" : " true";
    auto action = ask(prompts::action, prompts::action_retry, 'C', 'R');
    if (!action) {
      return std::nullopt;
    }
    line[0] = *action == 'C' ? 'M' : 'N';
    line += '\n';
    return line;
  }
};

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the reader's buffer size, so that characters and lines
  // straddle the buffer's end as they do with long answers.
  const std::size_t buffer_size = Input::min_buffer_size + data[0] % 16;
  const std::string_view typed(reinterpret_cast<const char*>(data) + 1, size - 1);

  Fd in_fd = file_with(typed);
  Fd err = empty_file();
  Fd out = empty_file();
  Input in(in_fd.get(), "/dev/stdin", buffer_size);
  std::optional<Request> got = dialogue(in, {err.get(), out.get()});

  Model model{typed};
  std::optional<std::string> want = model.run();
  check(got.has_value() == want.has_value());
  if (got) {
    check(got->line.view() == *want);
    check((got->action == Action::submit) == (want->front() == 'M'));
    check(contents(out.get()).empty());
  } else {
    check(contents(out.get()) == "EOF\n");
  }
  check(contents(err.get()) == model.shown);
  return 0;
}
