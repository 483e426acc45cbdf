#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

/// How much a log line matters, as syslog ranks it: a failure of the server itself, a
/// request it dropped, or the ordinary course of serving.
enum class Level { error, warning, info };

/// Hands one line to the LogWriter that lives, or writes it to standard error at once
/// when none does. Callable from any thread at any time, also while a LogWriter ends:
/// a line it can no longer take is written at once.
void log_line(Level level, std::string_view text);

/// The same for the line made of `parts` one after the other, which are copied into the
/// log's queue as they are: no string is built for the line on the way.
void log_line(Level level, std::initializer_list<std::string_view> parts);

/// Logs a failure that may come again and again at most once per `interval`, with
/// the count of those left untold since the line before; one may be shared by threads.
class ThrottledLine {
 public:
  ThrottledLine(Level level, std::chrono::steady_clock::duration interval)
      : level_(level), interval_(interval) {}

  /// Logs `what`, or counts it when the last line was logged less than `interval` ago.
  void add(const std::string& what);

 private:
  Level level_;
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_{};
  unsigned long untold_ = 0;
};

/// Writes `text`, one or more lines, to standard error at once, as a failure of the
/// server: for what the program prints when it cannot start.
void print_failure(std::string_view text);

/// Whether descriptor `fd` is the stream that `journal_stream` names as systemd sets
/// $JOURNAL_STREAM ("DEVICE:INODE"), so that it leads to the journal; false for null.
bool is_journal_stream(int fd, const char* journal_stream);

/// A log line as written: `text` after the UTC time of `now`, or, for the journal,
/// after the level's syslog priority ("<3>", "<4>", "<6>"; see sd-daemon(3)), since the
/// journal keeps the time itself; then a line feed.
std::string format_log_line(Level level, std::string_view text, bool journal, std::time_t now);

/// The bytes of log lines that may wait to be written; past them, lines are dropped.
inline constexpr std::size_t log_queue_limit = std::size_t{1} << 20;
/// How long a line may wait for the lines that follow it, to go out with them.
inline constexpr std::chrono::milliseconds log_gather{5};
/// How long the log may hold the program's exit.
inline constexpr std::chrono::milliseconds log_exit_wait{1000};

/// While it lives, a thread of its own writes the log to a descriptor, so that no
/// thread that logs ever waits on it. Lines that do not fit in the queue are dropped,
/// and a later line tells how many.
class LogWriter {
 public:
  /// Writes to `fd` (a duplicate of it, so that it may be closed meanwhile), in the
  /// journal's form when `journal` is set.
  LogWriter(int fd, bool journal, std::size_t queue_limit = log_queue_limit);
  /// Writes to standard error, in the journal's form when $JOURNAL_STREAM names it.
  LogWriter();
  /// Writes what is still queued, waiting for that at most log_exit_wait: a reader that
  /// does not read loses the rest.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

 private:
  struct State;
  friend void log_line(Level level, std::initializer_list<std::string_view> parts);

  // The state of the LogWriter that lives, shared by every log_line under way, so that
  // a line handed over as the writer ends still lands in live memory.
  static std::atomic<std::shared_ptr<State>> current_;

  std::shared_ptr<State> state_;
  std::thread thread_;
};
