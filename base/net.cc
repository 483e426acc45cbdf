/*
 * Opens, accepts and writes to TCP connections. Each new descriptor goes straight into an Fd, so
 * an early return closes it, while success moves it out to the caller. Errno is copied into the
 * result before that close can change it. Endpoints stay in host byte order until they are put
 * into a socket address, and a peer's address is turned back to that order for comparison.
 */
#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

namespace {

constexpr int keepalive_seconds = 15;

sockaddr_in ipv4_address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

// A failure is ignored: the caller goes on with the option as it was.
void set_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Takes ln over, so a failed bind or listen also closes it.
Result<Fd> bind_and_listen(Fd ln, const sockaddr* addr, socklen_t len) {
  set_option(ln.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(ln.get(), addr, len) != 0) {
    return {Fd(), {"bind", errno}};
  }
  if (::listen(ln.get(), SOMAXCONN) != 0) {
    return {Fd(), {"listen", errno}};
  }
  return {std::move(ln), {}};
}

std::optional<std::uint32_t> peer_ipv4(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // The IPv4 address is the last four bytes, highest first: 127, 0, 0, 1 give 0x7F000001.
      return (std::uint32_t{a.s6_addr[12]} << 24) | (std::uint32_t{a.s6_addr[13]} << 16) |
             (std::uint32_t{a.s6_addr[14]} << 8) | std::uint32_t{a.s6_addr[15]};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Fd> dial_tcp(const Endpoint& to) {
  Fd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn) {
    return {Fd(), {"socket", errno}};
  }
  const sockaddr_in addr = ipv4_address(to.host, to.port);
  // No signal handler is installed where this is called, so the blocking connect cannot
  // end in EINTR: after a stop and continue the kernel restarts it by itself.
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {Fd(), {"connect", errno}};
  }
  tune_connection(conn.get());
  return {std::move(conn), {}};
}

Result<Fd> listen_tcp(const Endpoint& at) {
  if (at.any) {
    Fd ln(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (ln) {
      // Must be off before bind: IPv4 clients then reach this socket too, with mapped addresses
      // that peer_ipv4 unwraps.
      set_option(ln.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(at.port);
      addr.sin6_addr = in6addr_any;
      return bind_and_listen(std::move(ln), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    // Only a system without IPv6 goes on to the IPv4 socket below; another failure, such as
    // running out of descriptors, is returned.
    if (errno != EAFNOSUPPORT) {
      return {Fd(), {"socket", errno}};
    }
  }
  Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ln) {
    return {Fd(), {"socket", errno}};
  }
  const sockaddr_in addr = ipv4_address(at.any ? INADDR_ANY : at.host, at.port);
  return bind_and_listen(std::move(ln), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

Result<Fd> accept_from(int ln, std::uint32_t host) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd con(::accept4(ln, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!con) {
      // A connection reset while it waited in the queue is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return {Fd(), {"accept", errno}};
    }
    // A peer without an IPv4 address gives an empty optional, which equals no host; con then
    // closes at the end of this turn.
    if (peer_ipv4(peer) == host) {
      return {std::move(con), {}};
    }
  }
}

SysError send_all(int conn, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {"write", errno};
    }
    // send may take less than it was given: after 3 of 10 bytes, the next turn offers the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The number of unanswered probes that ends the connection is left to the system's setting.
void tune_connection(int conn) {
  set_option(conn, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_option(conn, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_seconds);
  set_option(conn, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_seconds);
  set_option(conn, IPPROTO_TCP, TCP_NODELAY, 1);
}
