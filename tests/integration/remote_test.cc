// client-remote's sources, built to dial 127.0.0.2:8000 and listen on every address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fake_server.h"
#include "run_program.h"

namespace {

// Each case runs the client as a separate process, feeds its answers on standard input, and
// compares its output with what a FakeServer on the loopback network recorded. The cases share
// ports 8000 and 9000, so they cannot run at the same time.
const std::string program = CLIENT_REMOTE_TEST;

RunResult run(const std::string& input) {
  return run_program(program, {.input = input});
}

TEST(Remote, TakesTheCallbackOnlyFromTheServersHost) {
  FakeServer server({.host = "127.0.0.2",
                     .callbacks = {{.from = "127.0.0.1", .bytes = "from 1\n"},
                                   {.from = "127.0.0.3", .bytes = "from 3\n"},
                                   {.from = "127.0.0.2", .bytes = "from the server\n"}}});
  RunResult r = run("17\nacc1\nacc2\n25\nN\nR\n");
  // The answers become one line: R gives the leading N, and the answer N gives true.
  EXPECT_EQ(server.log().request, "N17 acc1 acc2 25 true\n");
  EXPECT_EQ(r.out, "Message from server: from the server\n");
  EXPECT_EQ(r.exit_code, 0);
  // Stops the case here if an entry is missing, since the indexing below would run past the end.
  ASSERT_EQ(server.log().closed_by_client.size(), 3u);
  EXPECT_TRUE(server.log().closed_by_client[0]);
  EXPECT_TRUE(server.log().closed_by_client[1]);
}

TEST(Remote, ListensOnEveryLocalAddress) {
  FakeServer server({.host = "127.0.0.2",
                     .callback_host = "127.0.0.5",
                     .callbacks = {{.from = "127.0.0.2", .bytes = "ok\n"}}});
  RunResult r = run("1\n2\n3\n4\nY\nR\n");
  EXPECT_EQ(r.out, "Message from server: ok\n");
}

TEST(Remote, ErrorLinesNameItsAddresses) {
  // No FakeServer exists yet, so nothing accepts the dial.
  RunResult refused = run("1\n2\n3\n4\nY\nC\n");
  EXPECT_EQ(refused.out, "dial tcp 127.0.0.2:8000: connect: connection refused\n");
  EXPECT_EQ(refused.exit_code, 1);

  const int blocker = listen_on("0.0.0.0", 9000);
  ASSERT_GE(blocker, 0);
  FakeServer server({.host = "127.0.0.2"}, std::chrono::milliseconds(1500));
  RunResult taken = run("1\n2\n3\n4\nY\nR\n");
  // The server is up, yet no connection arrives: the client must take its callback port before it
  // dials.
  EXPECT_FALSE(server.log().connected);
  EXPECT_EQ(taken.out, "listen tcp :9000: bind: address already in use\n");
  EXPECT_EQ(taken.exit_code, 1);
  ::close(blocker);
}

}  // namespace
