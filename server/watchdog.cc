/*
 * Waits on one timer in a loop that compares the clock with `due` afresh, so a deadline already
 * past returns without waiting.
 */
#include "watchdog.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "as_tuple.h"

asio::awaitable<void> watchdog(const std::chrono::steady_clock::time_point& due) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < due) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(as_tuple);
    if (ec) {
      co_return;  // cancelled: the work ended first
    }
  }
}
