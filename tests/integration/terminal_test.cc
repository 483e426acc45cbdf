// A session typed at a terminal: client-local on a pseudo-terminal, answered prompt by prompt.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fake_server.h"

namespace {

// Runs the client as a child process on a pseudo-terminal. Everything it shows is gathered in
// screen_, which is never cleared, so a wait that fails can still print the whole session.
class Terminal {
 public:
  Terminal() {
    // In the child, forkpty makes the terminal standard input, output and error; the parent keeps
    // the other end in master_.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      (void)::signal(SIGPIPE, SIG_DFL);
      const char* path = CLIENT_LOCAL;
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Terminal() {
    // finish() sets pid_ to -1 once the child is reaped; without this test, kill would get -1,
    // which means every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  bool started() const { return pid_ > 0; }

  /// Reads the screen until `text` has appeared at its end, or the time is up.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The screen is checked before reading, since an earlier read may already have brought the
    // prompt.
    while (!screen_.ends_with(text)) {
      if (!read_some(deadline)) {
        return false;
      }
    }
    return true;
  }

  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

  /// Reads until the program has closed the terminal, then reaps it.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_some(deadline)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal gives -1, and one whose execl failed gives 127, so neither passes
    // for a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{master_, POLLIN, 0};
    // The time left is tested first because a negative timeout makes poll wait without end. Each
    // call gets only what remains: 3 s into a wait of 10, about 7000 ms.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      return false;  // EIO once the program has closed its side
    }
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST(Terminal, TypedSessionShowsPromptsEchoRetryAndReplyInOrder) {
  FakeServer server({.callbacks = {{.bytes = "17 looks genuine\n"}}});
  Terminal t;
  ASSERT_TRUE(t.started());
  // The terminal echoes each typed line and turns every line feed into CR LF.
  const std::pair<const char*, const char*> steps[] = {
      {"Create your transaction: \r\nID of transaction:\r\n", "17\n"},
      {"Sender:\r\n", "acc1\n"},
      {"Receiver:\r\n", "acc2\n"},
      {"Amount:\r\n", "25\n"},
      {"Is it fake?(Y/N):\r\n", "y\n"},
      {"type Y or N:\r\nIs it fake?(Y/N):\r\n", "Yes\n"},
      {"What do you want to do with it? creantTrans or Rate?(C/R):\r\n", "R\n"},
  };
  // Typing only after the prompt has come keeps the order fixed: keys sent early would be echoed
  // ahead of it.
  for (auto [prompt, keys] : steps) {
    ASSERT_TRUE(t.wait_for(prompt)) << "waiting for " << prompt << "; screen:\n" << t.screen();
    t.type(keys);
  }
  EXPECT_EQ(t.finish(), 0);
  EXPECT_EQ(t.screen(),
            "Create your transaction: \r\nID of transaction:\r\n17\r\n"
            "Sender:\r\nacc1\r\nReceiver:\r\nacc2\r\nAmount:\r\n25\r\n"
            "Is it fake?(Y/N):\r\ny\r\ntype Y or N:\r\nIs it fake?(Y/N):\r\nYes\r\n"
            "What do you want to do with it? creantTrans or Rate?(C/R):\r\nR\r\n"
            "Message from server: 17 looks genuine\r\n");
  // Yes to "Is it fake?" is sent as false, and the refused y leaves no trace in the request.
  EXPECT_EQ(server.log().request, "N17 acc1 acc2 25 false\n");
}

}  // namespace
