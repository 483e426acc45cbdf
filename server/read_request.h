#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "budget.h"

/// A request line longer than this is dropped unread.
inline constexpr std::size_t max_request = std::size_t{1} << 20;
/// A connection that sends nothing for this long is dropped...
inline constexpr std::chrono::milliseconds silence_limit{5000};
/// ...and so is one whose request is not complete after this long in all.
inline constexpr std::chrono::milliseconds request_time_limit{10000};

/// How reading a request ended.
enum class ReadOutcome { line, empty, too_long, silent, too_slow, over_budget, failed };

/// Reads one request line from `sock` into `line`: through its first line feed (removed)
/// or to the end of the stream, waiting at most silence_limit for each piece and
/// request_time_limit in all. Whatever follows the line feed is ignored. An unfinished line
/// is counted in `share`, which may drop it (ReadOutcome::over_budget); a complete one is left
/// for the caller to count. Each read lands in `scratch` first, which is used only
/// between a socket being ready and the read, so that connections may share it.
asio::awaitable<ReadOutcome> read_request(asio::ip::tcp::socket& sock, std::string& line,
                                          MemoryBudget::Share& share, std::span<char> scratch);
