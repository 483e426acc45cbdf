#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "fds.h"

/// A program run in the background for a test, its standard output and error kept in
/// memory.
/// Killed when dropped, if still running.
class Background {
 public:
  /// Starts `path` with `args`, in this process's environment with `env` ("NAME=value")
  /// added; a name set in both takes the value in `env`. Its standard error is `err`,
  /// an in-memory file unless the test gives another.
  Background(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, Fd err = empty_file());
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  /// Waits until its standard error holds `text`, at most `limit`.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  /// Everything it wrote to standard error so far, when that is a file.
  std::string log() const;

  /// Everything it wrote to standard output so far.
  std::string output() const;

  /// Its process, while it runs; -1 once stopped.
  pid_t pid() const { return pid_; }

  /// Sends `sig` (0: none) and waits at most `limit` for it to end. Returns its exit
  /// status, or -1 when it did not exit by itself in time (it is killed then) or was
  /// ended by a signal.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
};

/// How many times `text` occurs in `log`.
std::size_t count_of(std::string_view log, std::string_view text);
