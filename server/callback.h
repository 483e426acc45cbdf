#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

/// A client may open its callback listener only after sending: calls back are tried
/// this often, for this long, before the reply is given up...
inline constexpr std::chrono::milliseconds callback_pause{50};
inline constexpr std::chrono::milliseconds callback_patience{3000};
/// ...and a reply not sent after this long is given up too.
inline constexpr std::chrono::milliseconds reply_patience{5000};

/// Whether a socket or an accept failed for want of descriptors or memory, which other
/// connections free as they end: worth trying again a moment later.
bool out_of_resources(const std::error_code& ec);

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

/// Connects along `route`, trying again as above while the connect is refused or no
/// socket is to be had (descriptors or memory short), and sends `reply`. Returns the
/// outcome for the log: "reply sent", or what failed and why.
asio::awaitable<std::string> call_back(CallbackRoute route, std::string reply);
