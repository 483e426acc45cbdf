#pragma once

#include <chrono>
#include <string>

#include "fd.h"

/// A TCP connection to host:port on loopback, blocking; an empty Fd when refused.
Fd connect_loopback(const std::string& host, int port);

/// How the server ended a connection, as a client that waits for its close sees it.
enum class Close { clean, reset, none };
const char* to_string(Close c);

/// Reads `fd` until the peer closes it, at most `limit`, and tells how it closed:
/// an orderly end of stream, a reset, or nothing yet. What it sent is dropped.
Close wait_for_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Closes `fd` with a reset rather than an orderly end, as a client that gives up does.
void reset_connection(Fd& fd);
