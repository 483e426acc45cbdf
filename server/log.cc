#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "fd.h"
#include "io.h"

struct LogWriter::State {
  State(int to, bool j, std::size_t limit)
      : owned(::fcntl(to, F_DUPFD_CLOEXEC, 3)),
        fd(owned ? owned.get() : to),
        journal(j),
        queue_limit(limit) {}

  // Queues the line; false once the writer has ended or is about to, when nothing
  // would write it.
  bool push(Level level, std::initializer_list<std::string_view> parts);
  void run();

  Fd owned;
  int fd;
  bool journal;
  std::size_t queue_limit;
  std::mutex mutex;
  std::condition_variable wake;     // something to write, or the end
  std::condition_variable drained;  // all written
  std::string queued;
  std::size_t dropped = 0;
  bool idle = false;     // the writer found nothing queued and waits to be woken
  bool writing = false;  // the writer is writing a batch, outside the lock
  bool stopping = false;
  bool closed = false;  // everything is written and the writer ends: take no more
};

std::atomic<std::shared_ptr<LogWriter::State>> LogWriter::current_;

namespace {

const char* priority(Level level) {
  switch (level) {
    case Level::error:
      return "<3>";
    case Level::warning:
      return "<4>";
    case Level::info:
      break;
  }
  return "<6>";
}

// The time stamp of a line logged at `now`, made once a second per thread.
std::string_view stamp(std::time_t now) {
  thread_local std::time_t made_at = -1;
  thread_local char text[32] = "";
  if (now != made_at) {
    tm utc{};
    text[0] = '\0';
    if (::gmtime_r(&now, &utc) != nullptr) {
      (void)::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    }
    made_at = now;
  }
  return text;
}

std::string dropped_note(std::size_t dropped) {
  return std::to_string(dropped) + " log lines dropped: standard error did not take them in time";
}

bool stderr_is_journal() {
  return is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
}

}  // namespace

std::string format_log_line(Level level, std::string_view text, bool journal, std::time_t now) {
  std::string line = journal ? priority(level) : std::string(stamp(now));
  line.append(text).append("\n");
  return line;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) {
    return false;
  }
  const std::string_view text = journal_stream;
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const char* end = text.data() + text.size();
  if (colon == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + colon, device).ptr != text.data() + colon ||
      std::from_chars(text.data() + colon + 1, end, inode).ptr != end || colon + 1 == text.size()) {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void log_line(Level level, std::string_view text) {
  log_line(level, {text});
}

void log_line(Level level, std::initializer_list<std::string_view> parts) {
  const std::shared_ptr<LogWriter::State> writer =
      LogWriter::current_.load(std::memory_order_acquire);
  if (writer && writer->push(level, parts)) {
    return;
  }
  std::string text;
  for (const std::string_view part : parts) {
    text.append(part);
  }
  (void)write_all(STDERR_FILENO,
                  format_log_line(level, text, stderr_is_journal(), ::time(nullptr)));
}

void ThrottledLine::add(const std::string& what) {
  const auto now = std::chrono::steady_clock::now();
  unsigned long untold = 0;
  {
    const std::lock_guard lock(mutex_);
    if (now < next_) {
      ++untold_;
      return;
    }
    next_ = now + interval_;
    untold = std::exchange(untold_, 0);
  }
  log_line(level_, untold > 0
                       ? what + "; " + std::to_string(untold) + " more since the last such line"
                       : what);
}

void print_failure(std::string_view text) {
  if (!stderr_is_journal()) {
    (void)write_all(STDERR_FILENO, text);
    return;
  }
  // The journal takes each line as an entry of its own, with its own priority.
  std::string lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t size = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.append(priority(Level::error)).append(text.substr(0, size));
    text.remove_prefix(size);
  }
  (void)write_all(STDERR_FILENO, lines);
}

bool LogWriter::State::push(Level level, std::initializer_list<std::string_view> parts) {
  // Written straight into the queue: a line costs no allocation of its own.
  const std::time_t now = ::time(nullptr);
  const std::string_view prefix = journal ? std::string_view(priority(level)) : stamp(now);
  std::size_t size = prefix.size() + 1;
  for (const std::string_view part : parts) {
    size += part.size();
  }
  bool wake_writer = false;
  {
    const std::lock_guard lock(mutex);
    if (closed) {
      return false;
    }
    std::string note;
    if (dropped > 0) {
      note = format_log_line(Level::warning, dropped_note(dropped), journal, ::time(nullptr));
    }
    if (queued.size() + note.size() + size > queue_limit) {
      ++dropped;
      return true;
    }
    queued.append(note).append(prefix);
    for (const std::string_view part : parts) {
      queued.append(part);
    }
    queued.push_back('\n');
    dropped = 0;
    wake_writer = idle;
    idle = false;
  }
  if (wake_writer) {
    wake.notify_one();
  }
  return true;
}

void LogWriter::State::run() {
  std::string batch;
  std::unique_lock lock(mutex);
  for (;;) {
    if (queued.empty()) {
      drained.notify_all();
      if (stopping) {
        return;
      }
      idle = true;
      wake.wait(lock, [this] { return !idle || stopping; });
      idle = false;
      continue;
    }
    // While lines keep coming they gather for a moment and go out in one write, and the
    // threads that log them wake nobody: only the first line after a quiet spell does.
    if (!stopping) {
      (void)wake.wait_for(lock, log_gather, [this] { return stopping; });
    }
    batch.swap(queued);
    writing = true;
    lock.unlock();
    (void)write_all(fd, batch);
    batch.clear();
    lock.lock();
    writing = false;
  }
}

LogWriter::LogWriter(int fd, bool journal, std::size_t queue_limit)
    : state_(std::make_shared<State>(fd, journal, queue_limit)), thread_([state = state_] {
        // Named for whoever reads the process's threads: ps -L, top -H, /proc.
        (void)::pthread_setname_np(::pthread_self(), "log");
        state->run();
      }) {
  current_.store(state_, std::memory_order_release);
}

LogWriter::LogWriter() : LogWriter(STDERR_FILENO, stderr_is_journal()) {}

LogWriter::~LogWriter() {
  current_.store(nullptr, std::memory_order_release);
  State& s = *state_;
  bool written = false;
  {
    std::unique_lock lock(s.mutex);
    if (s.dropped > 0) {
      s.queued.append(
          format_log_line(Level::warning, dropped_note(s.dropped), s.journal, ::time(nullptr)));
    }
    s.stopping = true;
    s.wake.notify_one();
    written =
        s.drained.wait_for(lock, log_exit_wait, [&s] { return s.queued.empty() && !s.writing; });
    // A line handed over from here on would wait for a writer that is gone; those who
    // log write it themselves. A writer stuck on its reader keeps taking lines, which
    // the queue's limit bounds, so that no one who logs waits on that reader.
    s.closed = written;
  }
  if (written) {
    thread_.join();
  } else {
    // Stuck on a reader that does not read: the thread keeps its own share of the state
    // and ends with the process.
    thread_.detach();
  }
}
