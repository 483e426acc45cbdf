/*
 * Plays a server towards a client under test: it takes one request, then connects back to the
 * client and sends the planned bytes. The work runs in serve(), on a thread that the constructor
 * starts, in a fixed order: the request, the test's hook, the callbacks. One deadline set at
 * construction bounds the polls and the connection retries, so a slow request leaves less time for
 * the callbacks. The thread fills log_ without a lock, which is why log() joins it before handing
 * the result out.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The host must be a numeric IPv4 address, since inet_pton resolves no names.
sockaddr_in address(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped to 0 because poll takes a negative timeout as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms_until(deadline)) > 0;
}

void reset_and_close(int fd) {
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Connects from `from` to host:9000, retrying while the client's listener is not up yet.
int connect_back(const std::string& from, const std::string& host,
                 std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose the source port; only the source address is fixed.
    sockaddr_in src = address(from, 0);
    sockaddr_in dst = address(host, 9000);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      return fd;
    }
    ::close(fd);
    ::usleep(10'000);
  }
  return -1;
}

// Whether the peer closed `fd` (an end of stream or a reset) before the deadline.
// Whatever the peer wrote before that is appended to `written`.
bool closed_by_peer(int fd, std::chrono::steady_clock::time_point deadline, std::string& written) {
  char buf[256];
  while (wait_readable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      written.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    // An interrupted read goes back to waiting; other errors do not count as a close by the peer.
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

}  // namespace

int listen_on(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = address(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_is_free(const std::string& host, int port) {
  // The trial listener is closed again at once, so the answer holds only for that moment.
  const int fd = listen_on(host, port);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// The listener is open before the thread starts, so a client may connect as soon as the
// constructor returns. thread_ is declared last in the class, so the members serve() uses are
// built before it runs.
FakeServer::FakeServer(ServerPlan plan, std::chrono::milliseconds limit)
    : plan_(std::move(plan)),
      deadline_(std::chrono::steady_clock::now() + limit),
      listener_(listen_on(plan_.host, plan_.port)),
      thread_([this] { serve(); }) {}

FakeServer::~FakeServer() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

const ServerLog& FakeServer::log() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return log_;
}

void FakeServer::serve() {
  if (listener_ < 0 || !wait_readable(listener_, deadline_)) {
    if (listener_ >= 0) {
      ::close(listener_);
    }
    return;
  }
  int conn = ::accept(listener_, nullptr, nullptr);
  ::close(listener_);
  if (conn < 0) {
    return;
  }
  log_.connected = true;
  if (plan_.reset_mid_request) {
    (void)wait_readable(conn, deadline_);
    reset_and_close(conn);
  } else {
    char buf[65536];
    // The request ends when the client ends its side, on an error, or at the deadline; what was
    // read until then stays in the log.
    while (wait_readable(conn, deadline_)) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      log_.request.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
  }
  if (plan_.before_callbacks) {
    plan_.before_callbacks();
  }
  for (const Callback& cb : plan_.callbacks) {
    int fd = connect_back(cb.from, plan_.callback_host, deadline_);
    if (fd < 0) {
      // A callback that could not connect still gets an entry, so that entry i belongs to callback
      // i.
      log_.closed_by_client.push_back(false);
      continue;
    }
    std::string_view rest = cb.bytes;
    while (!rest.empty()) {
      const bool slow = cb.pause.count() > 0;
      if (slow) {
        std::this_thread::sleep_for(cb.pause);
      }
      // MSG_NOSIGNAL turns a connection closed early by the client into an error here, where
      // SIGPIPE could end the test process. A send may take fewer bytes than offered, so the loop
      // goes on with the rest.
      ssize_t n = ::send(fd, rest.data(), slow ? 1 : rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (cb.reset) {
      reset_and_close(fd);
      log_.closed_by_client.push_back(false);
      continue;
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending side has been shut down, so the client's own close can still be seen; a
    // client that keeps the connection open gives false at the deadline.
    log_.closed_by_client.push_back(closed_by_peer(fd, deadline_, log_.written_to_callbacks));
    ::close(fd);
  }
}
