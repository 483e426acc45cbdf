#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <system_error>

/// A client may open its callback listener only after sending: calls back are tried
/// this often, for this long, before the reply is given up...
inline constexpr std::chrono::milliseconds callback_pause{50};
inline constexpr std::chrono::milliseconds callback_patience{3000};
/// ...and a reply not sent after this long is given up too.
inline constexpr std::chrono::milliseconds reply_patience{5000};

/// Where to call back the client of a request that came from `peer` to `local`: the
/// peer's address (an IPv4-mapped one as plain IPv4) on the callback port, from the
/// address the client reached, so that a client that takes its call back only from
/// the host it dialled gets it even when the server listens on several addresses.
struct CallbackRoute {
  asio::ip::address from;
  asio::ip::tcp::endpoint to;
};
CallbackRoute callback_route(const asio::ip::tcp::endpoint& local,
                             const asio::ip::tcp::endpoint& peer);

/// How a call back ended: the reply sent, not tried for want of memory, or given up
/// with the system call that failed last and its error.
struct CallbackOutcome {
  enum class End { sent, over_budget, not_connected, not_sent };
  End end = End::sent;
  const char* call = "";
  std::error_code ec;
};

/// The outcome as the rating's log line tells it: "reply sent", "call back failed:
/// connect: connection refused", "reply not sent: write: connection timed out", ...
std::string describe(const CallbackOutcome& outcome);

/// Connects along `route`, trying again as above while the connect is refused or no
/// socket is to be had (descriptors or memory short), and sends `reply`. Once the
/// patience is up, the outcome names the last try's failure; a connect still under way
/// then, with none before it, is told as timed out.
asio::awaitable<CallbackOutcome> call_back(CallbackRoute route, std::string reply);
