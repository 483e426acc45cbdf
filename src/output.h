#pragma once

#include <string_view>

#include "error.h"

/// Writes every byte of `first` and then `second` to `fd`: one writev where the system
/// takes it all, more on short writes; retries on EINTR and waits out a non-blocking
/// descriptor. Returns the failure, if any.
SysError write_all(int fd, std::string_view first, std::string_view second = {});

/// Writes to `fd` as standard output is written: if its reader has gone, the process
/// ends by SIGPIPE, as any command in a pipeline does. Other failures are dropped.
void write_out(int fd, std::string_view first, std::string_view second = {});

/// Writes a prompt to `fd`; a failure, a reader that has gone included, is dropped.
void write_prompt(int fd, std::string_view text);
