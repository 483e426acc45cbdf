// The transaction-server's time limits, each passed by a client of its own and all
// at once, since each takes seconds: what the client saw, and what the log says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "fake_server.h"
#include "fd.h"
#include "loopback.h"
#include "server_under_test.h"

namespace {

const std::string server_path = server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER);

// Sends `pieces` on a connection of its own, one each `pause`, and tells how the server
// closed it; pieces after the server has closed are not sent.
Close trickle(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  Fd fd = connect_loopback("127.0.0.1", 8000);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      pollfd closed{fd.get(), POLLIN, 0};
      if (::poll(&closed, 1, static_cast<int>(pause.count())) == 1) {
        break;
      }
    }
    if (::send(fd.get(), pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) {
      // The reset was told to the send.
      return errno == ECONNRESET || errno == EPIPE ? Close::reset : Close::none;
    }
  }
  return wait_for_close(fd.get(), std::chrono::seconds(15));
}

// A listener on the callback port whose connections take a few bytes and no more,
// however much is sent: a small receive buffer, and small segments, so that the
// sender's buffer stays small too.
Fd narrow_listener() {
  Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  const int segment = 536;
  const int on = 1;
  (void)::setsockopt(ln.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  (void)::setsockopt(ln.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  (void)::setsockopt(ln.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9000);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(ln.get(), 4) != 0) {
    ln.reset();
  }
  return ln;
}

TEST(ServerLimits, EachLimitEndsOnlyWhatPassesIt) {
  Background server(server_path, {});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  ASSERT_TRUE(port_is_free("127.0.0.1", 9000));
  using std::chrono::milliseconds;

  // Over 7 s, no piece 5 s after the one before: stored.
  Close slow_but_in_time = Close::none;
  std::thread in_time([&slow_but_in_time] {
    slow_but_in_time = trickle({"M1", " a", " b", " 1", " t", "ru", "e", "\n"}, milliseconds(1000));
  });
  // Still unfinished after 10 s: dropped.
  Close too_slow = Close::none;
  std::thread never_done(
      [&too_slow] { too_slow = trickle(std::vector<std::string>(16, "M2 "), milliseconds(1000)); });

  // A second piece, then nothing: dropped 5 s after that piece, long before the 10 s.
  Close went_quiet = Close::none;
  std::thread quiet([&went_quiet] { went_quiet = trickle({"M5 a", " b"}, milliseconds(1000)); });

  // A client that never listens for its call back: given up after its 3 s...
  {
    Fd fd = connect_loopback("127.0.0.1", 8000);
    ASSERT_EQ(::send(fd.get(), "N3 a b 1 true\n", 14, MSG_NOSIGNAL), 14);
  }
  EXPECT_TRUE(server.wait_for_log(
      "N \"3\" rated unknown: never submitted; call back failed: connect: ", milliseconds(10000)))
      << server.log();
  // ...and the server goes on: a reply larger than what the sockets hold, to a client
  // that takes the call back and never reads, is given up once its time is up.
  const Fd ln = narrow_listener();
  ASSERT_TRUE(ln);
  {
    std::string line = "N";
    line.append((std::size_t{1} << 20) - 64, '4').append(" a b 1 true\n");
    Fd fd = connect_loopback("127.0.0.1", 8000);
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  EXPECT_TRUE(server.wait_for_log(
      "rated unknown: never submitted; reply not sent: write: connection timed out",
      milliseconds(15000)))
      << server.log();

  in_time.join();
  never_done.join();
  quiet.join();
  EXPECT_EQ(to_string(went_quiet), std::string(to_string(Close::reset)));
  EXPECT_TRUE(server.wait_for_log("dropped: nothing received for 5 s")) << server.log();
  EXPECT_EQ(to_string(slow_but_in_time), std::string(to_string(Close::clean)));
  EXPECT_TRUE(server.wait_for_log("M \"1\" stored, submission 1")) << server.log();
  EXPECT_EQ(to_string(too_slow), std::string(to_string(Close::reset)));
  EXPECT_TRUE(server.wait_for_log("dropped: request not complete after 10 s")) << server.log();
  EXPECT_EQ(count_of(server.log(), "dropped: request not complete after 10 s"), 1U) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

}  // namespace
