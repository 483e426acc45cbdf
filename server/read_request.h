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
enum class ReadOutcome {
  line,
  empty,
  too_long,
  bytes_after,  // bytes had arrived after the line feed: not one request line
  silent,
  too_slow,
  over_budget,
  out_of_memory,  // a buffer for the line could not be had
  failed
};

/// Reads one request line from `sock` into `line`: through its first line feed (removed)
/// or to the end of the stream, waiting at most silence_limit for each piece and
/// request_time_limit in all. A line feed followed by bytes that have arrived with it
/// makes the request ReadOutcome::bytes_after. The line, unfinished and complete, is
/// counted in `share` by its capacity, and the budget may drop it
/// (ReadOutcome::over_budget) until the caller counts its work in its place. Each read
/// lands in `scratch` first, which is used only between a socket being ready and the
/// read, so that connections may share it.
asio::awaitable<ReadOutcome> read_request(asio::ip::tcp::socket& sock, std::string& line,
                                          MemoryBudget::Share& share, std::span<char> scratch);
