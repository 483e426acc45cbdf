#pragma once

#include <string_view>

/// How much a log line matters, as syslog ranks it: a failure of the server itself, a
/// request it dropped, or the ordinary course of serving.
enum class Level { error, warning, info };

/// Writes one line to standard error: the UTC time, then `text`. One write per line,
/// so that lines from different connections never interleave.
void log_line(Level level, std::string_view text);
