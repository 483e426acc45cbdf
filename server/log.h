#pragma once

#include <string>
#include <string_view>

/// Bytes from a client made safe for one log line: printable ASCII stays, anything else
/// (control characters, quotes, backslashes, bytes past ASCII) becomes \xNN, and more
/// than `limit` bytes end in "...". No log line can be forged or broken by a request.
std::string log_safe(std::string_view bytes, std::size_t limit = 64);

/// How much a log line matters, as syslog ranks it: a failure of the server itself, a
/// request it dropped, or the ordinary course of serving.
enum class Level { error, warning, info };

/// Writes one line to standard error: the UTC time, then `text`. One write per line,
/// so that lines from different connections never interleave.
void log_line(Level level, std::string_view text);
