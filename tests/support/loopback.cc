/*
 * Opens a client connection that can then be drained until the peer ends it, or be aborted from
 * this side.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Fd connect_loopback(const std::string& host, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!fd || ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return Fd();
  }
  return fd;
}

const char* to_string(Close c) {
  switch (c) {
    case Close::clean:
      return "a clean close";
    case Close::reset:
      return "a reset";
    case Close::none:
      break;
  }
  return "no close";
}

Close wait_for_close(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so a peer that keeps sending cannot stretch the
    // limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return Close::none;
    }
    // Readiness from poll is only a hint: without MSG_DONTWAIT a blocking socket could hold recv
    // past the deadline. EAGAIN just leads to another round.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      return Close::clean;
    }
    if (n < 0 && errno == ECONNRESET) {
      return Close::reset;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Close::none;
    }
  }
}

void reset_connection(Fd& fd) {
  // Lingering switched on with zero seconds makes the close discard unsent data and send a reset.
  const linger lg{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}
