// The socket operations against the real system, on ephemeral loopback ports.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// Reads an integer socket option. The initial -1 remains if the call fails, so that a failed read
// cannot pass for an option that is off.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// Finds the port that the system picked for a listener asked for port 0. The family tells which
// layout to read, and ntohs brings the port into host order.
std::uint16_t port_of(int fd) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(at).sin_port);
}

// Connects from the address `from` (numeric IPv4 or IPv6) to `port` on the loopback
// address of the same family and sends `bytes`.
Fd connect_from(const char* from, std::uint16_t port, std::string_view bytes) {
  // Zeroed, so the source port is 0 and bind picks a free one.
  sockaddr_storage src{};
  sockaddr_storage dst{};
  socklen_t len = 0;
  // A colon occurs in numeric IPv6 addresses but not in IPv4 ones.
  if (std::string_view(from).find(':') != std::string_view::npos) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(src);
    auto& d6 = reinterpret_cast<sockaddr_in6&>(dst);
    s6.sin6_family = d6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from, &s6.sin6_addr);
    d6.sin6_addr = in6addr_loopback;
    d6.sin6_port = htons(port);
    len = sizeof s6;
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(src);
    auto& d4 = reinterpret_cast<sockaddr_in&>(dst);
    s4.sin_family = d4.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &s4.sin_addr);
    d4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d4.sin_port = htons(port);
    len = sizeof s4;
  }
  Fd fd(::socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Limits later reads to five seconds, so that a connection left open fails its test instead of
  // hanging it.
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Binding first fixes the source address that the accepting side sees. Either failure gives an
  // empty Fd.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), len) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    return Fd();
  }
  ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether the other side closes `fd` (an end of stream or a reset) within its time limit.
bool closed_by_peer(const Fd& fd) {
  char c;
  const ssize_t n = ::recv(fd.get(), &c, 1, 0);
  // Closing a socket with unread bytes can send a reset, so ECONNRESET counts as closed too; a
  // read that times out does not.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(Net, ConnectionsAreTunedForAVanishingPeer) {
  auto [ln, listen_err] = listen_tcp({false, INADDR_LOOPBACK, 0});
  ASSERT_FALSE(listen_err);
  EXPECT_EQ(option(ln.get(), SOL_SOCKET, SO_REUSEADDR), 1);
  // The system completes the handshake from the listen backlog, so no accept is needed.
  auto [conn, dial_err] = dial_tcp({false, INADDR_LOOPBACK, port_of(ln.get())});
  ASSERT_FALSE(dial_err);
  EXPECT_EQ(option(conn.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(conn.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(conn.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(conn.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_NE(::fcntl(conn.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Net, EveryAddressMeansOneDualStackSocket) {
  auto [ln, err] = listen_tcp({true, 0, 0});
  ASSERT_FALSE(err);
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&at), &len);
  // An IPv4 listener has no such option to read.
  if (at.ss_family == AF_INET6) {
    EXPECT_EQ(option(ln.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
}

TEST(Net, AcceptTakesOnlyTheServersHost) {
  alarm(10);  // an accept that waited here would wait for ever
  auto [ln, err] = listen_tcp({true, 0, 0});
  ASSERT_FALSE(err);
  const std::uint16_t port = port_of(ln.get());
  // Written by the peers thread and read after its join, so plain bools suffice.
  bool ipv6_closed = false;
  bool other_closed = false;
  // Each wrong host waits to be closed before the next one connects, so accept_from has to turn
  // them away before the right one arrives.
  std::thread peers([&] {
    // Without IPv6 on the machine there is no such peer to turn away.
    Fd v6 = connect_from("::1", port, "from ::1\n");
    ipv6_closed = !v6 || closed_by_peer(v6);
    other_closed = closed_by_peer(connect_from("127.0.0.3", port, "from .3\n"));
    Fd right = connect_from("127.0.0.2", port, "right\n");
    closed_by_peer(right);  // held open until the test has read it
  });
  auto [con, accept_err] = accept_from(ln.get(), 0x7F000002);  // 127.0.0.2, arriving IPv4-mapped
  ASSERT_FALSE(accept_err);
  char buf[16] = {};
  EXPECT_EQ(::recv(con.get(), buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "right\n");
  // Ends the wait of the last peer; otherwise the join would last until that peer's read times
  // out.
  con.reset();
  peers.join();
  EXPECT_TRUE(ipv6_closed);
  EXPECT_TRUE(other_closed);
  alarm(0);
}

TEST(Net, FailuresNameTheCall) {
  auto [ln, err] = listen_tcp({false, INADDR_LOOPBACK, 0});
  ASSERT_FALSE(err);
  // The first listener still holds the port, so this bind must fail.
  auto [taken, bind_err] = listen_tcp({false, INADDR_LOOPBACK, port_of(ln.get())});
  EXPECT_STREQ(bind_err.call, "bind");
  EXPECT_EQ(bind_err.code, EADDRINUSE);
  // Read while the listener is open; once it is closed, nothing listens there and the dial is
  // refused.
  const std::uint16_t free_port = port_of(ln.get());
  ln.reset();
  auto [conn, dial_err] = dial_tcp({false, INADDR_LOOPBACK, free_port});
  EXPECT_STREQ(dial_err.call, "connect");
  EXPECT_EQ(dial_err.code, ECONNREFUSED);
  auto [none, accept_err] = accept_from(-1, 0);
  EXPECT_STREQ(accept_err.call, "accept");
  EXPECT_EQ(accept_err.code, EBADF);
}

}  // namespace
