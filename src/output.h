#pragma once

#include <string_view>

#include "error.h"

/// Where the program writes: prompts to one descriptor (standard error), error lines and
/// the reply to another (standard output).
struct Console {
  int prompts;
  int errors;
};

/// How error lines name standard output when writing to it fails.
inline constexpr std::string_view stdout_name = "/dev/stdout";

/// Writes every byte of `first` and then `second` to `fd`: one writev where the system
/// takes it all, more on short writes; retries on EINTR and waits out a non-blocking
/// descriptor. Returns the failure, if any.
SysError write_all(int fd, std::string_view first, std::string_view second = {});

/// Writes to `fd` as standard output is written: if its reader has gone, the process
/// ends by SIGPIPE, as any command in a pipeline does. Returns any other failure.
[[nodiscard]] SysError write_out(int fd, std::string_view first, std::string_view second = {});

/// Prints an error line on `con.errors` with write_out. If that fails, the line goes to
/// `con.prompts` instead, followed by the error line of the failed write, so that the
/// reason of the failure is not lost with it.
void print_error_line(Console con, std::string_view line);

/// Tells on `con.prompts` that writing to `con.errors` failed with `err`:
/// "write /dev/stdout: no space left on device\n".
void report_lost_output(Console con, SysError err);

/// Writes a prompt to `fd`; a failure, a reader that has gone included, is dropped.
void write_prompt(int fd, std::string_view text);
