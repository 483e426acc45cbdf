#include "callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <optional>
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
    asio::co_spawn(
        ioc, call_back(route, "transaction 1: genuine\n"),
        [&outcome](const std::exception_ptr&, std::string o) { outcome = std::move(o); });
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
