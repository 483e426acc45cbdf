#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "body.h"
#include "budget.h"
#include "log.h"
#include "store_thread.h"

/// The memory that all connections together may hold: their unfinished lines, the
/// complete ones waiting for the store, and the replies waiting to be called back.
inline constexpr std::size_t memory_budget = std::size_t{64} << 20;

/// What the connections served by one event loop share.
struct Service {
  explicit Service(StoreThread& s) : store(s) {}

  StoreThread& store;
  MemoryBudget budget{memory_budget};
  /// Each read lands here first; it is used only between a socket being ready and the
  /// read, never across a suspension, so an idle connection holds no buffer.
  std::array<char, 65536> scratch{};
};

/// Accepts connections on `ln` until it is closed, serving each in a coroutine of its
/// own. Failures to accept (out of descriptors, say) are logged, at most one line a
/// second, and accepting goes on. Each connection's close sends a reset unless the
/// server chooses a clean one (see serve_connection), so `ln` should make its
/// connections linger for no time (SO_LINGER {1, 0}), which they inherit.
asio::awaitable<void> accept_connections(Service& service, asio::ip::tcp::acceptor& ln);

/// What the call back of a rating sends, and how its log line tells of it.
struct RatingReply {
  std::string line;     // the reply line
  std::string outcome;  // "rated VERDICT", or why it was not rated
  Level level = Level::info;
};

/// The reply to the rating of `b`, as the store answered `a`: its verdict, or, when the
/// store failed, a line that is none.
RatingReply rating_reply(const Body& b, const Answer& a);

/// The reply to the rating of transaction `id` when the server is at its memory budget.
RatingReply busy_reply(std::string_view id);

/// A peer as logs name it: "127.0.0.1:40312", "[::1]:40312".
std::string peer_name(const asio::ip::tcp::endpoint& peer);
