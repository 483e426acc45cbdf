#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "budget.h"
#include "store_thread.h"

/// A request line longer than this is dropped unread.
inline constexpr std::size_t max_request = std::size_t{1} << 20;
/// The bytes that unfinished request lines may hold across all connections.
inline constexpr std::size_t line_budget = std::size_t{64} << 20;
/// A connection that sends nothing for this long is dropped...
inline constexpr std::chrono::milliseconds read_timeout{5000};
/// ...and so is one whose request is not complete after this long in all.
inline constexpr std::chrono::milliseconds request_deadline{10000};

/// What the connections served by one event loop share.
struct Service {
  explicit Service(StoreThread& s) : store(s) {}

  StoreThread& store;
  LineBudget budget{line_budget};
  /// The connections whose line is unfinished, by their budget identifier.
  struct Reading;
  std::unordered_map<LineBudget::Id, Reading*> reading;
  LineBudget::Id next_id = 0;
  /// Each read lands here first; it is used only between a socket being ready and the
  /// read, never across a suspension, so an idle connection holds no buffer.
  std::array<char, 65536> scratch{};
};

/// Accepts connections on `ln` until it is closed, serving each in a coroutine of its
/// own. Failures to accept (out of descriptors, say) are logged, at most one line a
/// second, and accepting goes on.
asio::awaitable<void> accept_connections(Service& service, asio::ip::tcp::acceptor& ln);

/// A peer as logs name it: "127.0.0.1:40312", "[::1]:40312".
std::string peer_name(const asio::ip::tcp::endpoint& peer);
