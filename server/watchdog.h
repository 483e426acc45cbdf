#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

/// Completes once the time that `due` holds has passed. `due` is read again whenever a
/// wait ends, so the work it watches may move it later as it goes, at no cost; a time
/// moved earlier is seen only once the wait for the one before ends. Run beside the
/// work with `||` (asio::experimental::awaitable_operators), it ends the work at its
/// time limit; when the work ends first, `||` cancels the watchdog.
asio::awaitable<void> watchdog(const std::chrono::steady_clock::time_point& due);
