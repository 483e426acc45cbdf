#pragma once

#include <chrono>
#include <string>

/// How a program under test is started.
struct RunOptions {
  std::string input{};                       // written to its standard input, which then closes
  bool stdout_reader_gone = false;           // its standard output is a pipe nobody reads
  bool stderr_reader_gone = false;           // likewise standard error
  bool stdin_closed = false;                 // it starts with no standard input at all
  bool stdout_closed = false;                // ... no standard output
  bool stderr_closed = false;                // ... no standard error
  std::string stdout_path{};                 // else, when set, standard output is this file
  std::string stdin_path{};                  // else, when set, standard input is this file
  bool stdin_nonblocking = false;            // its standard input pipe is left non-blocking
  std::chrono::milliseconds input_delay{0};  // the input is written only after this long
  std::chrono::milliseconds limit{10'000};   // killed after this long
  std::chrono::milliseconds read_pause{0};   // a slow reader: pause before each read of output
};

/// What a finished program left behind.
struct RunResult {
  std::string out;
  std::string err;
  bool timed_out = false;
  int exit_code = -1;     // -1 unless it exited
  int signal = 0;         // the signal that ended it, if one did
  long peak_rss_kib = 0;  // its peak resident memory, as last seen while it ran
};

/// Runs `path` with no arguments, feeding and draining its standard streams at once, so
/// that neither side waits on a full pipe. Every wait is bounded by `options.limit`.
RunResult run_program(const std::string& path, const RunOptions& options);
