#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "fds.h"

namespace {

// log_line calls time() once it has taken the writer and before it hands its line over.
// The test binary wraps time() (-Wl,--wrap=time) so that a test can hold one thread's
// next call there, and so end the writer while a line is on its way to it.
class TimeHold {
 public:
  // The next call of time() by the calling thread waits until release().
  void hold_this_thread() {
    const std::lock_guard lock(mutex_);
    held_ = std::this_thread::get_id();
  }
  // Whether the held thread has reached its call, within a few seconds.
  bool wait_until_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return reached_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Called by every time(); waits, at most ten seconds, when it is the held thread's.
  void pass() {
    std::unique_lock lock(mutex_);
    if (held_ != std::this_thread::get_id()) {
      return;
    }
    held_ = {};
    reached_ = true;
    changed_.notify_all();
    (void)changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id held_;
  bool reached_ = false;
  bool released_ = false;
};

TimeHold time_hold;

}  // namespace

// The linker names the wrapper and the wrapped call so: reserved names, on purpose.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" time_t __real_time(time_t* t);
extern "C" time_t __wrap_time(time_t* t) {
  time_hold.pass();
  return __real_time(t);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

TEST(LogLine, TheJournalGetsAPriorityAndEveryOtherStreamATime) {
  struct Case {
    Level level;
    bool journal;
    const char* line;
  };
  const Case cases[] = {
      {Level::error, true, "<3>text\n"},
      {Level::warning, true, "<4>text\n"},
      {Level::info, true, "<6>text\n"},
      {Level::error, false, "2026-12-21T13:11:12Z text\n"},
      {Level::info, false, "2026-12-21T13:11:12Z text\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(c.level, "text", c.journal, 1797858672), c.line);
  }
}

TEST(LogLine, TheJournalIsTheStreamItsVariableNames) {
  const Fd file(::memfd_create("log", MFD_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  const std::string named = dev + ":" + ino;
  EXPECT_TRUE(is_journal_stream(file.get(), named.c_str()));
  const std::string others[] = {dev + ":" + std::to_string(st.st_ino + 1),
                                ino + ":" + dev,
                                dev + ":",
                                ":" + ino,
                                dev + ino,
                                named + "x",
                                " " + named,
                                ""};
  for (const std::string& other : others) {
    EXPECT_FALSE(is_journal_stream(file.get(), other.c_str())) << other;
  }
  EXPECT_FALSE(is_journal_stream(file.get(), nullptr));
  EXPECT_FALSE(is_journal_stream(-1, named.c_str()));
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::abort();
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// Everything that comes out of `fd` until every writer has closed it, waiting at most
// five seconds for each piece.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// While it lives, standard error is `to`.
class StderrTo {
 public:
  explicit StderrTo(int to) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    (void)::dup2(to, STDERR_FILENO);
  }
  ~StderrTo() { (void)::dup2(saved_.get(), STDERR_FILENO); }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  Fd saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    out.push_back(text.substr(at, lf - at));
  }
  EXPECT_EQ(at, text.size()) << "a line was cut";
  return out;
}

TEST(LogWriter, WritesEveryLineInOrder) {
  Pipe p = make_pipe();
  {
    const LogWriter writer(p.write.get(), true);
    for (int i = 0; i < 1000; ++i) {
      log_line(Level::info, "line " + std::to_string(i));
    }
  }
  p.write.reset();
  const std::vector<std::string> lines = lines_of(read_to_end(p.read.get()));
  ASSERT_EQ(lines.size(), 1000U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "<6>line " + std::to_string(i));
  }
}

// A reader that has stopped reading: what the queue cannot hold is dropped, never
// waited for, and every line dropped is counted in a later one.
TEST(LogWriter, AStalledReaderCostsLinesButNoWait) {
  Pipe p = make_pipe();
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096);
  constexpr int total = 400;
  const std::string filler(90, 'x');
  {
    const LogWriter writer(p.write.get(), true, 8192);
    for (int i = 0; i < total / 2; ++i) {
      log_line(Level::info, filler + " " + std::to_string(i));
    }
    // The writer fills the pipe and is stuck on it...
    pollfd room{p.write.get(), POLLOUT, 0};
    for (int tries = 0; tries < 500 && ::poll(&room, 1, 0) == 1; ++tries) {
      ::usleep(10'000);
    }
    ASSERT_EQ(::poll(&room, 1, 0), 0) << "the pipe never filled";
    // ...and lines are still taken at once.
    for (int i = total / 2; i < total; ++i) {
      log_line(Level::info, filler + " " + std::to_string(i));
    }
  }  // gives up on the reader after a while
  p.write.reset();
  const std::vector<std::string> lines = lines_of(read_to_end(p.read.get()));
  std::size_t kept = 0;
  std::size_t dropped = 0;
  std::size_t notes = 0;
  int last = -1;
  for (const std::string& line : lines) {
    if (line.rfind("<6>" + filler + " ", 0) == 0) {
      const int i = std::stoi(line.substr(4 + filler.size()));
      EXPECT_GT(i, last) << "out of order";
      last = i;
      ++kept;
      continue;
    }
    const std::string note = " log lines dropped: standard error did not take them in time";
    ASSERT_EQ(line.rfind("<4>", 0), 0U) << line;
    ASSERT_EQ(line.size() - note.size(), line.rfind(note)) << line;
    dropped += std::stoul(line.substr(3));
    ++notes;
  }
  EXPECT_GT(notes, 0U);
  EXPECT_EQ(kept + dropped, std::size_t{total});
}

// A thread that has taken the writer to hand it a line, as the store thread may while
// the program ends, finds it gone by then: the line goes to standard error, not into
// the memory the writer held, whichever of the two ends first.
TEST(LogWriter, ALineOnItsWayAsTheWriterEndsIsWrittenAtOnce) {
  const Fd log(::memfd_create("log", MFD_CLOEXEC));
  const Fd standard_error(::memfd_create("stderr", MFD_CLOEXEC));
  std::optional<LogWriter> writer;
  writer.emplace(log.get(), true);
  std::thread late([] {
    time_hold.hold_this_thread();
    log_line(Level::info, "late line");
  });
  bool reached = false;
  {
    const StderrTo redirected(standard_error.get());
    reached = time_hold.wait_until_reached();
    writer.reset();
    time_hold.release();
    late.join();
  }
  ASSERT_TRUE(reached) << "log_line no longer reads the time after taking the writer";
  EXPECT_EQ(contents(log.get()), "");
  const std::string written = contents(standard_error.get());
  EXPECT_EQ(lines_of(written).size(), 1U) << written;
  EXPECT_TRUE(written.ends_with("Z late line\n")) << written;
}

}  // namespace
