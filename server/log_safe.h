#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Bytes from a client made safe for one log line: printable ASCII stays, anything else
/// (control characters, quotes, backslashes, bytes past ASCII) becomes \xNN, and more
/// than `limit` bytes end in "...". No log line can be forged or broken by a request.
std::string log_safe(std::string_view bytes, std::size_t limit = 64);
