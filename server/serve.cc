#include "serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "body.h"
#include "error.h"
#include "log.h"
#include "net.h"
#include "rating.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Where to call back: the request's own source address (an IPv4-mapped one as plain
// IPv4), on the callback port.
sockaddr_storage callback_address(const sockaddr_storage& peer, socklen_t& len) {
  sockaddr_storage to{};
  if (peer.ss_family == AF_INET6) {
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (!IN6_IS_ADDR_V4MAPPED(&p6.sin6_addr)) {
      auto& t6 = reinterpret_cast<sockaddr_in6&>(to);
      t6 = p6;
      t6.sin6_port = htons(callback_port);
      len = sizeof t6;
      return to;
    }
    auto& t4 = reinterpret_cast<sockaddr_in&>(to);
    t4.sin_family = AF_INET;
    std::memcpy(&t4.sin_addr, &p6.sin6_addr.s6_addr[12], 4);
    t4.sin_port = htons(callback_port);
    len = sizeof t4;
    return to;
  }
  auto& t4 = reinterpret_cast<sockaddr_in&>(to);
  t4 = reinterpret_cast<const sockaddr_in&>(peer);
  t4.sin_port = htons(callback_port);
  len = sizeof t4;
  return to;
}

// One connect, bounded by `deadline`; returns the connection or the reason it failed.
Result<Fd> connect_once(const sockaddr_storage& to, socklen_t len, Clock::time_point deadline) {
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return {Fd(), {"socket", errno}};
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    if (errno != EINPROGRESS) {
      return {Fd(), {"connect", errno}};
    }
    pollfd want{fd.get(), POLLOUT, 0};
    if (::poll(&want, 1, ms_left(deadline)) <= 0) {
      return {Fd(), {"connect", ETIMEDOUT}};
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
      return {Fd(), {"connect", err}};
    }
  }
  return {std::move(fd), {}};
}

// Sends `reply` on a non-blocking connection, bounded by `deadline`.
SysError send_reply(int fd, std::string_view reply, Clock::time_point deadline) {
  while (!reply.empty()) {
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      reply.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {"write", errno};
    }
    pollfd want{fd, POLLOUT, 0};
    if (::poll(&want, 1, ms_left(deadline)) <= 0) {
      return {"write", ETIMEDOUT};
    }
  }
  return {};
}

// Calls the client back and sends the reply; the outcome, for the log.
std::string call_back(const sockaddr_storage& peer, std::string_view reply) {
  socklen_t len = 0;
  const sockaddr_storage to = callback_address(peer, len);
  const auto give_up = Clock::now() + callback_patience;
  SysError last;
  for (;;) {
    auto [conn, err] = connect_once(to, len, give_up);
    if (!err) {
      tune_connection(conn.get());
      if (SysError sent = send_reply(conn.get(), reply, Clock::now() + read_timeout)) {
        return std::string("reply not sent: ") + sent.call + ": " + reason(sent.code);
      }
      return "reply sent";
    }
    last = err;
    if (Clock::now() + callback_pause >= give_up) {
      return std::string("call back failed: ") + last.call + ": " + reason(last.code);
    }
    std::this_thread::sleep_for(callback_pause);
  }
}

std::string kind_text(char kind) {
  return log_safe(std::string_view(&kind, 1));
}

}  // namespace

Read read_request(int conn, std::string& line) {
  const auto deadline = Clock::now() + request_deadline;
  char buf[16384];
  for (;;) {
    pollfd want{conn, POLLIN, 0};
    const int wait = std::min(ms_left(deadline), static_cast<int>(read_timeout.count()));
    const int ready = ::poll(&want, 1, wait);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return ms_left(deadline) == 0 ? Read::too_slow : Read::silent;
    }
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Read::failed;
    }
    std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    if (line.size() + got.substr(0, lf).size() > max_request) {
      return Read::too_long;
    }
    line.append(got.substr(0, lf));
    if (lf != std::string_view::npos || n == 0) {
      return line.empty() ? Read::empty : Read::line;
    }
  }
}

std::string peer_name(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::string name;
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &p.sin_addr, host, sizeof host);
    name.append(host).append(":").append(std::to_string(ntohs(p.sin_port)));
    return name;
  }
  const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
  ::inet_ntop(AF_INET6, &p.sin6_addr, host, sizeof host);
  name.append("[").append(host).append("]:").append(std::to_string(ntohs(p.sin6_port)));
  return name;
}

void serve_connection(Fd conn, const sockaddr_storage& peer, Store& store) {
  const std::string who = peer_name(peer);
  std::string line;
  const Read read = read_request(conn.get(), line);
  conn.reset();
  switch (read) {
    case Read::line:
      break;
    case Read::empty:
      log_line(who + " - - dropped: empty request");
      return;
    case Read::too_long:
      log_line(who + " - - dropped: request longer than " + std::to_string(max_request) + " bytes");
      return;
    case Read::silent:
      log_line(who + " - - dropped: nothing received for " +
               std::to_string(read_timeout.count() / 1000) + " s");
      return;
    case Read::too_slow:
      log_line(who + " - - dropped: request not complete after " +
               std::to_string(request_deadline.count() / 1000) + " s");
      return;
    case Read::failed:
      log_line(who + " - - dropped: the connection failed");
      return;
  }

  const char kind = line[0];
  const std::string_view body = std::string_view(line).substr(1);
  const Body b = parse_body(body);
  std::string id = "\"";
  id.append(log_safe(b.id)).append("\"");
  if (kind == 'M') {
    const std::int64_t count = store.submit(body, b);
    log_line(
        who + " M " + id +
        (count > 0 ? " stored, submission " + std::to_string(count) : " not stored: store failed"));
    return;
  }
  if (kind == 'N') {
    const std::string_view verdict = rate_transaction(b, store.history(body, b));
    const std::string outcome = call_back(peer, reply_line(b.id, verdict));
    log_line(who + " N " + id + " rated " + std::string(verdict) + "; " + outcome);
    return;
  }
  log_line(who + " " + kind_text(kind) + " - dropped: unknown kind");
}
