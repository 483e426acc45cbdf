#include "callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "fd.h"
#include "sanitized.h"

namespace {

using asio::ip::make_address;
using asio::ip::tcp;

struct RouteCase {
  const char* local;
  const char* peer;
  const char* from;
  const char* to;
};

TEST(CallbackRoute, FromTheAddressReachedToThePeersCallbackPort) {
  const RouteCase cases[] = {
      {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
      {"::ffff:127.0.0.3", "::ffff:127.0.0.9", "127.0.0.3", "127.0.0.9"},
      {"::1", "::1", "::1", "::1"},
      {"10.1.2.3", "192.0.2.7", "10.1.2.3", "192.0.2.7"},
  };
  for (const RouteCase& c : cases) {
    const CallbackRoute r = callback_route(tcp::endpoint(make_address(c.local), 8000),
                                           tcp::endpoint(make_address(c.peer), 41234));
    EXPECT_EQ(r.from, make_address(c.from)) << c.local;
    EXPECT_EQ(r.to, tcp::endpoint(make_address(c.to), 9000)) << c.peer;
  }
}

TEST(CallbackOutcome, EachEndIsWordedForTheLog) {
  using End = CallbackOutcome::End;
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  const std::pair<CallbackOutcome, const char*> cases[] = {
      {{End::sent, "", {}}, "reply sent"},
      {{End::over_budget, "", {}}, "no call back: the server is at its memory budget"},
      {{End::not_connected, "connect", refused}, "call back failed: connect: connection refused"},
      {{End::not_connected, "bind", std::make_error_code(std::errc::address_not_available)},
       "call back failed: bind: cannot assign requested address"},
      {{End::not_sent, "write", timed_out}, "reply not sent: write: connection timed out"},
  };
  for (const auto& [outcome, text] : cases) {
    EXPECT_EQ(describe(outcome), text);
  }
}

// Starts the call back of `reply` along `route` on `ioc`; `outcome` gets its wording once
// it ends.
void spawn_call_back(asio::io_context& ioc, const CallbackRoute& route, std::string reply,
                     std::optional<std::string>& outcome) {
  asio::co_spawn(
      ioc, call_back(route, std::move(reply)),
      [&outcome](const std::exception_ptr&, const CallbackOutcome& o) { outcome = describe(o); });
}

// While it lives, this process can open no descriptor: its limit is what it has open,
// and every free number below that is taken.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    (void)::getrlimit(RLIMIT_NOFILE, &before_);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit now = before_;
    now.rlim_cur = static_cast<rlim_t>(highest) + 1;
    (void)::setrlimit(RLIMIT_NOFILE, &now);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.emplace_back(fd);
    }
  }
  ~NoDescriptorsLeft() {
    taken_.clear();
    (void)::setrlimit(RLIMIT_NOFILE, &before_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit before_{};
  std::vector<Fd> taken_;
};

TEST(CallBack, ASocketRefusedForWantOfDescriptorsIsTriedAgain) {
  if (sanitized) {
    // With no descriptor left, UndefinedBehaviorSanitizer cannot check a type and reports
    // the check it could not make as a fault.
    GTEST_SKIP() << "not judged with sanitizers, which need descriptors of their own";
  }
  Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(ln.get(), 4), 0);
  ASSERT_EQ(::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const CallbackRoute route{make_address("127.0.0.1"),
                            tcp::endpoint(make_address("127.0.0.1"), ntohs(at.sin_port))};

  asio::io_context ioc(1);
  const asio::steady_timer made_first(ioc);  // the loop's own descriptors, opened now
  std::optional<std::string> outcome;
  {
    const NoDescriptorsLeft none;
    spawn_call_back(ioc, route, "transaction 1: genuine\n", outcome);
    ioc.poll();  // the first try fails for want of a socket; the next waits its turn
    EXPECT_FALSE(outcome.has_value()) << *outcome;
    pollfd none_yet{ln.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&none_yet, 1, 0), 0);
  }
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "reply sent");
  pollfd p{ln.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const Fd con(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(con);
  char buf[64];
  const timeval limit{5, 0};
  (void)::setsockopt(con.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const ssize_t n = ::recv(con.get(), buf, sizeof buf, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "transaction 1: genuine\n");
}

}  // namespace

namespace {

// A loopback socket bound to a port of its own and not listening yet, so that connects
// to it are refused until it listens. A narrow one's connections take a few bytes and
// no more, however much is sent: a small receive buffer and small segments keep the
// sender's buffer small too.
Fd bound_loopback(bool narrow = false) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int receive_buffer = 4096;
  const int segment = 536;
  if (narrow) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    fd.reset();
  }
  return fd;
}

CallbackRoute route_to(const Fd& ln) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  (void)::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&at), &len);
  return {make_address("127.0.0.1"), tcp::endpoint(make_address("127.0.0.1"), ntohs(at.sin_port))};
}

// Everything `con` sends until its end of stream, waiting at most five seconds for each
// piece.
std::string read_to_end(int con) {
  std::string out;
  char buf[65536];
  for (pollfd p{con, POLLIN, 0}; ::poll(&p, 1, 5000) == 1;) {
    const ssize_t n = ::recv(con, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct ListenLate {
  std::chrono::milliseconds after;
  const char* outcome;
  bool reply_arrives;
};

// A client that opens its listener some time after its rating: within the call back's
// patience it gets the reply, after it none; the times keep a wide margin on each side.
TEST(CallBack, ReachesAListenerOpenedWithinItsPatienceAndNoLaterOne) {
  const ListenLate cases[] = {
      {std::chrono::milliseconds(2000), "reply sent", true},
      {std::chrono::milliseconds(4500), "call back failed: connect: connection refused", false},
  };
  for (const ListenLate& c : cases) {
    const Fd ln = bound_loopback();
    ASSERT_TRUE(ln);
    asio::io_context ioc(1);
    std::optional<std::string> outcome;
    spawn_call_back(ioc, route_to(ln), "transaction 1: genuine\n", outcome);
    asio::steady_timer opens(ioc, c.after);
    opens.async_wait([&ln](const std::error_code&) { (void)::listen(ln.get(), 4); });
    ioc.run_for(std::chrono::seconds(15));
    ASSERT_TRUE(outcome.has_value()) << c.after.count();
    EXPECT_EQ(*outcome, c.outcome) << c.after.count();
    const Fd con(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(static_cast<bool>(con), c.reply_arrives) << c.after.count();
    if (con) {
      EXPECT_EQ(read_to_end(con.get()), "transaction 1: genuine\n");
    }
  }
}

// A reply larger than the sockets hold, to a client that accepts the call back and
// starts reading only 7 s later: once the reply's patience is up, the rest is not sent.
TEST(CallBack, GivesUpAReplyNotTakenWithinItsPatience) {
  const Fd ln = bound_loopback(true);
  ASSERT_TRUE(ln);
  ASSERT_EQ(::listen(ln.get(), 4), 0);
  std::string reply = "transaction ";
  reply.append((std::size_t{1} << 20) - 64, '7').append(": genuine\n");

  asio::io_context ioc(1);
  std::optional<std::string> outcome;
  spawn_call_back(ioc, route_to(ln), reply, outcome);
  Fd con;
  std::string received;
  std::thread client([&ln, &con, &received] {
    pollfd p{ln.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      con.reset(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::seconds(7));
      received = read_to_end(con.get());
    }
  });
  ioc.run_for(std::chrono::seconds(20));
  client.join();
  ASSERT_TRUE(con);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "reply not sent: write: connection timed out");
  EXPECT_LT(received.size(), reply.size());
  EXPECT_EQ(received, reply.substr(0, received.size()));
}

}  // namespace
