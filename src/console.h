#pragma once

#include <string_view>

#include "error.h"

/// The two streams the program writes: prompts to standard error; error lines and the
/// server's reply to standard output.
struct Console {
  int stderr_fd;
  int stdout_fd;
};

/// How error lines name standard output when writing to it fails.
inline constexpr std::string_view stdout_name = "/dev/stdout";

/// Writes to `fd` as standard output is written: if its reader has gone, the process
/// ends by SIGPIPE, as any command in a pipeline does. Returns any other failure.
[[nodiscard]] SysError write_out(int fd, std::string_view first, std::string_view second = {});

/// Prints an error line on standard output with write_out. If that fails, the line goes
/// to standard error instead, followed by the error line of the failed write, so that
/// the reason of the failure is not lost with it.
void print_error_line(Console con, std::string_view line);

/// Tells on standard error that writing to standard output failed with `err`:
/// "write /dev/stdout: no space left on device\n".
void report_lost_output(Console con, SysError err);

/// Writes `text` to `fd` and drops any failure, a reader that has gone included: for
/// prompts, and for what goes to standard error when standard output failed.
void write_or_drop(int fd, std::string_view text);
