#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "fd.h"
#include "store.h"

/// A request line longer than this is dropped unread.
inline constexpr std::size_t max_request = std::size_t{1} << 20;
/// A connection that sends nothing for this long is dropped...
inline constexpr std::chrono::milliseconds read_timeout{5000};
/// ...and so is one whose request is not complete after this long in all.
inline constexpr std::chrono::milliseconds request_deadline{10000};
/// The client's port for the reply to a rating.
inline constexpr int callback_port = 9000;
/// A client may open its callback listener only after sending: calls back are tried
/// this often, for this long, before the reply is given up.
inline constexpr std::chrono::milliseconds callback_pause{50};
inline constexpr std::chrono::milliseconds callback_patience{3000};

/// How reading a request ended.
enum class Read { line, empty, too_long, silent, too_slow, failed };

/// Reads one request line from `conn`: through its first line feed (removed) or to the
/// end of the stream, waiting at most read_timeout for each piece and request_deadline
/// in all. Whatever follows the line feed is ignored.
Read read_request(int conn, std::string& line);

/// A peer as logs name it: "127.0.0.1:40312", "[::1]:40312".
std::string peer_name(const sockaddr_storage& peer);

/// Serves the one request on `conn` from `peer`, calls back for a rating, and logs
/// one line for it.
void serve_connection(Fd conn, const sockaddr_storage& peer, Store& store);
