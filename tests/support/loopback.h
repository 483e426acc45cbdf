#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fd.h"

/// A TCP connection to host:port on loopback, blocking; an empty Fd when refused.
Fd connect_loopback(const std::string& host, int port);

/// The peak resident memory of process `pid` so far (VmHWM), in KiB; -1 if unknown.
long peak_memory_kib(pid_t pid);

/// The CPU time that process `pid` has used so far, user and system, in ms; -1 if unknown.
long cpu_time_ms(pid_t pid);

/// How many times `text` occurs in `log`.
std::size_t count_of(std::string_view log, std::string_view text);
