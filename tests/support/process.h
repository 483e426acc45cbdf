#pragma once

#include <sys/types.h>

/// The peak resident memory of process `pid` so far (VmHWM), in KiB; -1 if unknown.
long peak_memory_kib(pid_t pid);

/// The CPU time that process `pid` has used so far, user and system, in ms; -1 if unknown.
long cpu_time_ms(pid_t pid);
