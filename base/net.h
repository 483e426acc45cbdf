#pragma once

#include <cstdint>
#include <string_view>

#include "endpoint.h"
#include "error.h"
#include "fd.h"

/// Opens a TCP connection to `to` (an IPv4 host), tuned by tune_connection. Returns the
/// connection, or the failed call ("socket", "connect").
Result<Fd> dial_tcp(const Endpoint& to);

/// Opens a TCP listener on `at`, with local address reuse. With `at.any`, one socket
/// takes every local address: IPv6 and IPv4 both where the system has IPv6, else IPv4.
/// Returns the listener, or the failed call ("socket", "bind", "listen" ...).
Result<Fd> listen_tcp(const Endpoint& at);

/// Accepts connections on `ln` until one comes from the IPv4 address `host` (an
/// IPv4-mapped IPv6 peer counts as IPv4); every other connection is closed unread.
/// Returns that connection, or the failed call ("accept").
Result<Fd> accept_from(int ln, std::uint32_t host);

/// Writes all of `bytes` to the connected socket `conn`. A peer that has gone makes the
/// call fail; it never raises a signal. Returns the failure, if any.
SysError send_all(int conn, std::string_view bytes);

/// Switches on keep-alive (15 s idle, then a probe every 15 s) and no-delay, so that a
/// peer host that vanishes makes a read fail in the end rather than hang for ever.
void tune_connection(int conn);
