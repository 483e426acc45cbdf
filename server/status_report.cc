#include "status_report.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "as_tuple.h"
#include "error.h"
#include "log.h"
#include "notify.h"

namespace {

asio::awaitable<void> report_status(asio::steady_timer& timer, std::function<Served()> served,
                                    const BudgetTotal& total) {
  MinuteWindow window;
  ThrottledLine failures(Level::error, std::chrono::minutes(1));
  for (;;) {
    timer.expires_after(status_period);
    const auto [ec] = co_await timer.async_wait(as_tuple);
    if (ec) {
      co_return;
    }
    const std::string line = status_line(window.add(served()), total.used(), memory_budget);
    if (const int error = notify_status(line)) {
      failures.add("cannot tell the service manager the status: " + reason(error));
    }
  }
}

}  // namespace

void start_reporting_status(asio::steady_timer& timer, std::function<Served()> served,
                            const BudgetTotal& total) {
  asio::co_spawn(timer.get_executor(), report_status(timer, std::move(served), total),
                 asio::detached);
}
