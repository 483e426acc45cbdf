#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "budget.h"
#include "status.h"
#include "store_thread.h"

/// After a stored submit the server reads and discards what the client still sends,
/// for at most this long, so that its close is not turned into a reset by unread bytes.
inline constexpr std::chrono::milliseconds linger_limit{1000};

/// What the connections served by one event loop share; used on that loop only, but for
/// `served`, which any thread may read.
struct Service {
  /// Serves connections on `loop`, within `budget_limit` bytes, counted in `total` too.
  Service(StoreThread& store, asio::any_io_executor loop, std::size_t budget_limit,
          BudgetTotal& total)
      : store_link(store, std::move(loop)), budget(budget_limit, &total) {}

  /// Ends at once the lingering closes under way and those to come, each with its end
  /// of stream already sent.
  void stop();

  StoreLink store_link;
  MemoryBudget budget;
  ServedCounts served;
  /// Each read lands here first; it is used only between a socket being ready and the
  /// read, never across a suspension, so an idle connection holds no buffer.
  std::array<char, 65536> scratch{};
  bool stopping = false;
  /// A connection in its lingering close, which stop() cuts short: a list threaded
  /// through the coroutines that close them, so that joining it allocates nothing.
  struct Lingering {
    asio::ip::tcp::socket* sock;
    Lingering* prev;
    Lingering* next;
  };
  Lingering* lingering = nullptr;
};

/// Accepts connections on `ln` until it is closed, serving each in a coroutine of its
/// own, on `ln`'s executor. Failures to accept (out of descriptors, say) or to start a
/// connection's coroutine (out of memory) are logged through `failures`, and accepting
/// goes on. Each connection's close sends a reset unless the server chooses a
/// clean one, so `ln` should make its connections linger for no time (SO_LINGER {1, 0}),
/// which they inherit. A connection whose coroutine ends on an exception (out of
/// memory) is reset and logged. When accepting itself ends on an exception, that is
/// logged and `failed` is called, which should stop the server.
/// `failures` is where the failures to accept are told, and may be shared by loops.
void start_accepting(Service& service, asio::ip::tcp::acceptor& ln, ThrottledLine& failures,
                     std::function<void()> failed);

/// What ended a coroutine that ended on the exception `e`, for the log: "out of memory",
/// or the exception's own words.
std::string exception_reason(const std::exception_ptr& e);
