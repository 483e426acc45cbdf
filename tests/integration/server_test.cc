// The real client-local against the real transaction-server, and the server against
// broken and hostile clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "fake_server.h"
#include "fd.h"
#include "loopback.h"
#include "run_program.h"
#include "server_fixture.h"
#include "server_under_test.h"
#include "store_files.h"

namespace {

using namespace std::string_literals;

const std::string server_path = server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER);
const std::string client_path = CLIENT_LOCAL;
const std::string remote_client_path = CLIENT_REMOTE_TEST;  // dials 127.0.0.2:8000
const std::string failing_alloc_path =
    server_under_test("FAILING_SERVER_UNDER_TEST", TRANSACTION_SERVER_FAILING_ALLOC);

class Server : public ServerTest {
 protected:
  // Runs client-local with these answers and returns what it printed.
  static std::string client(const std::string& answers) {
    RunResult r = run_program(client_path, {.input = answers});
    EXPECT_FALSE(r.timed_out);
    return r.out;
  }
  // A submit gets no answer, so the next request could overtake it inside the server:
  // wait until the server has logged it as stored.
  std::string submit(const std::string& fields) {
    const std::string stored = " stored, submission ";
    const std::size_t before = count_of(server_->log(), stored);
    std::string out = client(fields + "N\nC\n");
    EXPECT_GT(wait_for_lines({stored}, before + 1), before) << server_->log();
    return out;
  }
  static std::string rate(const std::string& fields) { return client(fields + "N\nR\n"); }
};

// A raw connection to the server, for what no well-behaved client sends.
Fd raw_connection() {
  return connect_loopback("127.0.0.1", 8000);
}

// Sends `bytes` on a connection of their own and closes it. The server may close
// first (a request over its limit), so a short send is no failure here.
void send_raw(const std::string& bytes) {
  Fd fd = raw_connection();
  ASSERT_TRUE(fd);
  (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

TEST_F(Server, SubmitThenRateGivesTheRulesVerdict) {
  start();
  EXPECT_EQ(submit("17\nacc1\nacc2\n25\n"), "");
  EXPECT_EQ(rate("17\nacc1\nacc2\n25\n"), "Message from server: transaction 17: genuine\n");
  EXPECT_EQ(
      rate("17\nacc1\nacc2\n99\n"),
      "Message from server: transaction 17: suspicious: differs from the submitted transaction\n");
  EXPECT_EQ(client("18\nacc1\nacc2\n25\nY\nR\n"),
            "Message from server: transaction 18: fake, as declared\n");
  EXPECT_EQ(rate("99\nacc1\nacc2\n25\n"),
            "Message from server: transaction 99: unknown: never submitted\n");
}

TEST_F(Server, SendersHistoryMarksAnAmountFarAboveTheUsual) {
  start();
  for (const char* id : {"1", "2", "3"}) {
    submit(std::string(id) + "\nalice\nbob\n20\n");
  }
  submit("4\nalice\nbob\n5000\n");
  submit("5\nalice\nbob\n30\n");
  EXPECT_EQ(
      rate("4\nalice\nbob\n5000\n"),
      "Message from server: transaction 4: suspicious: far above the sender's usual amount\n");
  EXPECT_EQ(rate("5\nalice\nbob\n30\n"), "Message from server: transaction 5: genuine\n");
}

TEST_F(Server, SubmittedTwiceIsStoredOnceAndCounted) {
  start();
  submit("7\na\nb\n1\n");
  submit("7\na\nb\n1\n");
  EXPECT_TRUE(server_->wait_for_log("M \"7\" stored, submission 2")) << server_->log();
}

TEST_F(Server, TransactionsSurviveARestartWithADatabase) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  submit("42\nacc1\nacc2\n10.50\n");
  ASSERT_TRUE(server_->wait_for_log("stored, submission 1"));
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  start({"--db", db});
  EXPECT_EQ(rate("42\nacc1\nacc2\n10.50\n"), "Message from server: transaction 42: genuine\n");
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  server_.reset();
}

TEST_F(Server, ASilentConnectionDoesNotDelayTheNextClient) {
  start();
  Fd silent = raw_connection();
  ASSERT_TRUE(silent);
  EXPECT_EQ(rate("5\na\nb\n1\n"), "Message from server: transaction 5: unknown: never submitted\n");
  ASSERT_TRUE(server_->wait_for_log("dropped: nothing received for 5 s", std::chrono::seconds(8)));
  // The client was served while the silent connection still waited.
  const std::string log = server_->log();
  EXPECT_LT(log.find(" N \"5\" rated unknown"), log.find("dropped: nothing received")) << log;
}

TEST_F(Server, CallsBackAClientThatListensOnlyAfterSending) {
  start();
  send_raw("N1 a b 2 true\n");  // sent and closed; nothing listens on 9000 yet
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int ln = listen_on("127.0.0.1", 9000);
  ASSERT_GE(ln, 0);
  pollfd p{ln, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Fd con(::accept(ln, nullptr, nullptr));
  ::close(ln);
  char buf[256];
  ssize_t n = ::recv(con.get(), buf, sizeof buf, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "transaction 1: unknown: never submitted\n");
}

// client-remote takes its call back only from the host it dialled; a server that
// listens on every address must call back from the one the client reached, whatever
// the routing would pick.
TEST_F(Server, CallsBackFromTheAddressTheClientDialled) {
  for (const char* listen : {":8000", "127.0.0.2:8000"}) {
    start({"--listen", listen});
    RunResult r = run_program(remote_client_path, {.input = "5\na\nb\n1\nN\nR\n"});
    EXPECT_FALSE(r.timed_out) << listen;
    EXPECT_EQ(r.out, "Message from server: transaction 5: unknown: never submitted\n")
        << listen << "\n"
        << server_->log();
    EXPECT_EQ(server_->stop(SIGTERM), 0);
    server_.reset();
  }
}

// The log less its many lines for empty requests, to show what else happened.
std::string without_empty_requests(std::string_view log) {
  std::string out;
  while (!log.empty()) {
    const std::size_t lf = log.find('\n');
    const std::string_view line = log.substr(0, lf == std::string_view::npos ? log.size() : lf + 1);
    if (line.find("dropped: empty request") == std::string_view::npos) {
      out.append(line);
    }
    log.remove_prefix(line.size());
  }
  return out;
}

TEST_F(Server, BadInputIsLoggedAndDroppedAndServingGoesOn) {
  start();
  send_raw("\n");
  send_raw("Xhello\n");
  send_raw(std::string((1 << 20) + 100, 'M'));
  send_raw("M\xff\xfe \x01 \xc3\x28 3 true\n");  // not UTF-8: stored as the bytes it is
  for (int i = 0; i < 2000; ++i) {
    Fd fd = raw_connection();
    ASSERT_TRUE(fd) << "connection " << i;
  }
  EXPECT_TRUE(server_->wait_for_log("dropped: empty request"));
  EXPECT_TRUE(server_->wait_for_log("X - dropped: unknown kind"));
  EXPECT_TRUE(server_->wait_for_log("dropped: request longer than 1048576 bytes"));
  EXPECT_TRUE(
      server_->wait_for_log("M \"\\xff\\xfe\" stored, submission 1", std::chrono::seconds(10)))
      << without_empty_requests(server_->log());
  EXPECT_EQ(client("\xff\xfe\n\x01\n\xc3\x28\n3\nN\nR\n"),
            "Message from server: transaction \xff\xfe: genuine\n");
  EXPECT_EQ(rate("8\na\nb\n1\n"), "Message from server: transaction 8: unknown: never submitted\n");
}

TEST_F(Server, LogsOneLinePerRequestAndNoTransactionData) {
  start();
  submit("31\nsecret-sender\nsecret-receiver\n123.45\n");
  rate("31\nsecret-sender\nsecret-receiver\n123.45\n");
  ASSERT_TRUE(server_->wait_for_log("rated genuine; reply sent"));
  const std::string log = server_->log();
  EXPECT_NE(log.find(" 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(" M \"31\" stored, submission 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" N \"31\" rated genuine; reply sent\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("123.45"), std::string::npos) << log;
}

// The bytes that the server holds unread on its end of the connection whose client end
// is `client`, as /proc/net/tcp shows them; -1 when it shows no such connection.
long unread_by_server(int client) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
    return -1;
  }
  char wanted[64];
  (void)std::snprintf(wanted, sizeof wanted, "0100007F:1F40 0100007F:%04X", ntohs(me.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string row;
  while (std::getline(table, row)) {
    const std::size_t at = row.find(wanted);
    if (at != std::string::npos) {
      // "local remote state tx_queue:rx_queue", after the addresses.
      const std::size_t queues = row.find(':', at + std::strlen(wanted) + 4);
      return queues == std::string::npos ? -1 : std::stol(row.substr(queues + 1, 8), nullptr, 16);
    }
  }
  return -1;
}

// Waits, at most 5 s, until the server holds `bytes` unread on the connection of `client`.
bool server_holds_unread(int client, long bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (unread_by_server(client) != bytes) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(Server, StopFinishesTheRequestUnderWay) {
  start();
  Fd fd = raw_connection();
  ASSERT_TRUE(fd);
  ASSERT_EQ(::send(fd.get(), "M9 a b 1 tr", 11, MSG_NOSIGNAL), 11);
  // A stop drops what is not accepted yet: this one is, once the server has read it.
  ASSERT_TRUE(server_holds_unread(fd.get(), 0)) << server_->log();
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  ASSERT_TRUE(server_->wait_for_log("stopping: finishing the connections under way"));
  ASSERT_EQ(::send(fd.get(), "ue\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(wait_for_close(fd.get()), Close::clean);
  EXPECT_EQ(server_->stop(0), 0);
  const std::string log = server_->log();
  EXPECT_LT(log.find("stopping:"), log.find("M \"9\" stored, submission 1")) << log;
  EXPECT_LT(log.find("M \"9\" stored, submission 1"), log.find("stopped")) << log;
  // The last line says only that it stopped, as whatever watches the log expects.
  EXPECT_TRUE(log.ends_with("Z stopped\n")) << log;
  server_.reset();
}

// What a client that waits for the server's close sees: a clean end of stream only
// for a submit that is stored, a reset for every request that is not.
TEST_F(Server, OnlyAStoredSubmitEndsCleanly) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  struct Case {
    const char* request;
    bool locked;  // another connection holds the store's write lock meanwhile
    Close seen;
    const char* logged;
  };
  const Case cases[] = {
      {"M1 a b 5 true\n", false, Close::clean, "M \"1\" stored, submission 1"},
      {"M2 a b 5 true\n", true, Close::reset, "M \"2\" not stored: store failed"},
      {"M2 a b 5 true\n", false, Close::clean, "M \"2\" stored, submission 1"},
      {"Xhello\n", false, Close::reset, "X - dropped: unknown kind"},
      {"\n", false, Close::reset, "dropped: empty request"},
      // Two requests in one send are no request line: neither is stored.
      {"M3 a b 5 true\nM4 a b 5 true\n", false, Close::reset, "dropped: bytes after the request"},
  };
  for (const Case& c : cases) {
    std::optional<RawDb> other;
    if (c.locked) {
      ASSERT_EQ(other.emplace(db).exec("BEGIN IMMEDIATE"), "");
    }
    Fd fd = raw_connection();
    ASSERT_TRUE(fd);
    const std::string line = c.request;
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(c.seen))) << c.request;
    EXPECT_TRUE(server_->wait_for_log(c.logged)) << server_->log();
  }
  const std::string log = server_->log();
  EXPECT_EQ(log.find("M \"2\" stored, submission 2"), std::string::npos) << log;
  EXPECT_EQ(log.find("M \"3\" stored"), std::string::npos) << log;
  EXPECT_EQ(log.find("M \"4\" stored"), std::string::npos) << log;
}

// Bytes that come after a submit's line once the server has read it would turn its
// close into a reset, which tells the client that nothing was stored: the server reads
// them before it closes, and says so.
TEST_F(Server, BytesAfterAReadSubmitLeaveItsCloseClean) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  RawDb other(db);
  // Holds the submit in the store until the bytes after it have arrived.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  Fd fd = raw_connection();
  ASSERT_TRUE(fd);
  const std::string line = "M5 a b 5 true\n";
  ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(server_holds_unread(fd.get(), 0));
  ASSERT_EQ(::send(fd.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
  ASSERT_TRUE(server_holds_unread(fd.get(), 10));
  ASSERT_EQ(other.exec("ROLLBACK"), "");
  EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(Close::clean)));
  EXPECT_TRUE(
      server_->wait_for_log("M \"5\" stored, submission 1; 10 bytes after the request ignored\n"))
      << server_->log();
}

// A failed allocation ends only its own connection, with a reset and a line that says
// so, never taken for a client's silence; a rating whose request was read is told.
TEST_F(Server, OutOfMemoryEndsOnlyItsConnectionAndSaysWhy) {
  const std::string id(20000, 'r');
  const std::string request = "N" + id + " a b 1 true\n";
  // Every buffer of the line's size fails: its read, whether the line comes in one piece
  // or in two, the second waited for.
  start_program(failing_alloc_path, {}, {"TEST_FAILING_NEW=10000-40000"});
  for (const std::size_t first_piece : {request.size(), std::size_t{5000}}) {
    Fd fd = raw_connection();
    ASSERT_EQ(::send(fd.get(), request.data(), first_piece, MSG_NOSIGNAL),
              static_cast<ssize_t>(first_piece));
    if (first_piece < request.size()) {
      ASSERT_TRUE(server_holds_unread(fd.get(), 0));
      (void)::send(fd.get(), request.data() + first_piece, request.size() - first_piece,
                   MSG_NOSIGNAL);
    }
    EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(Close::reset)));
  }
  EXPECT_EQ(wait_for_lines({" - - dropped: out of memory\n"}, 2), 2U) << server_->log();
  EXPECT_EQ(rate("9\na\nb\n1\n"), "Message from server: transaction 9: unknown: never submitted\n");
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->log();
  EXPECT_EQ(server_->log().find("nothing received"), std::string::npos) << server_->log();

  // Only the store thread's copy of the body (20011 bytes and the NUL) fails.
  start_program(failing_alloc_path, {}, {"TEST_FAILING_NEW=20012"});
  EXPECT_EQ(rate(id + "\na\nb\n1\n"), "Message from server: transaction " + id +
                                          ": not rated: the server is out of memory\n");
  EXPECT_TRUE(server_->wait_for_log(" not rated: out of memory; reply sent\n")) << server_->log();
}

// A connection whose coroutine cannot be started for want of memory is reset and
// logged like a failed accept, and accepting goes on; an accept loop that itself fails
// stops the server with status 1, rather than leave a listener that accepts nothing.
TEST_F(Server, AConnectionThatCannotStartIsResetAndAcceptingGoesOn) {
  // The first connection's frame cannot be had.
  start_program(failing_alloc_path, {}, {"TEST_FAILING_FRAMES=1:1"});
  Fd fd = raw_connection();
  // Another loop can accept and reset the connection before the request leaves: then
  // the send is what sees the reset.
  if (::send(fd.get(), "M1 a b 5 true\n", 14, MSG_NOSIGNAL) == 14) {
    EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(Close::reset)));
  } else {
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  }
  EXPECT_TRUE(server_->wait_for_log("accept failed: out of memory\n")) << server_->log();
  fd = raw_connection();
  ASSERT_EQ(::send(fd.get(), "M2 a b 5 true\n", 14, MSG_NOSIGNAL), 14);
  EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(Close::clean)));
  EXPECT_TRUE(server_->wait_for_log("M \"2\" stored, submission 1")) << server_->log();
  EXPECT_EQ(server_->log().find("M \"1\""), std::string::npos) << server_->log();
}

TEST_F(Server, AnAcceptLoopThatFailsStopsTheServer) {
  // The first connection's frame, and then what the accept loop needs next.
  start_program(failing_alloc_path, {}, {"TEST_FAILING_FRAMES=1:2"});
  Fd fd = raw_connection();
  EXPECT_EQ(to_string(wait_for_close(fd.get())), std::string(to_string(Close::reset)));
  EXPECT_EQ(server_->stop(0), 1) << server_->log();
  EXPECT_NE(server_->log().find("stopping: accepting failed: out of memory\n"), std::string::npos)
      << server_->log();
  EXPECT_FALSE(raw_connection());
  server_.reset();
}

// Under systemd, standard error is the journal, named by $JOURNAL_STREAM: each line
// then carries its syslog priority and no time of its own.
TEST_F(Server, LinesForTheJournalCarryTheirPriority) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  Fd log = empty_file();
  const std::string journal = "JOURNAL_STREAM=" + stream_id(log.get());
  start({"--db", db}, {journal}, std::move(log));
  submit("1\na\nb\n5\n");
  send_raw("\n");
  ASSERT_TRUE(server_->wait_for_log("dropped: empty request"));
  {
    RawDb other(db);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
    send_raw("M2 a b 5 true\n");
    ASSERT_TRUE(server_->wait_for_log("not stored: store failed")) << server_->log();
  }
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const std::string text = server_->log();
  std::vector<std::string> lines;
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    lines.push_back(text.substr(at, lf - at));
  }
  // The store tells its own failure first, then the request it failed.
  const std::vector<std::string> expected = {
      "<6>listening on ",
      "<4>created a new, empty store at ",
      "<6>127.0.0.1:",
      "<4>127.0.0.1:",
      "<3>store failed: ",
      "<3>127.0.0.1:",
      "<6>stopping: ",
      "<6>store: ",
      "<6>the memory budget held at most ",
      "<6>stopped",
  };
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0U) << lines[i];
  }
  server_.reset();

  // A stream that is not the one named gets the time, as ever.
  start({}, {"JOURNAL_STREAM=0:0"});
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_EQ(server_->log().find('<'), std::string::npos) << server_->log();
  EXPECT_EQ(server_->log().substr(4, 1), "-") << server_->log();
  server_.reset();

  // What stops the start is a failure of the server itself.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--listen", "localhost:8000"}, {"--bogus"}}) {
    Fd failed_log = empty_file();
    const std::string named = "JOURNAL_STREAM=" + stream_id(failed_log.get());
    Background failed(server_path, args, {named}, std::move(failed_log));
    EXPECT_EQ(failed.stop(0), 2);
    const std::string out = failed.log();
    ASSERT_FALSE(out.empty());
    for (std::size_t at = 0, lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1) {
      EXPECT_EQ(out.substr(at, 3), "<3>") << out;
    }
  }
  const int taken = listen_on("127.0.0.1", 8000);
  ASSERT_GE(taken, 0);
  Fd failed_log = empty_file();
  const std::string named = "JOURNAL_STREAM=" + stream_id(failed_log.get());
  Background failed(server_path, {}, {named}, std::move(failed_log));
  EXPECT_EQ(failed.stop(0), 1);
  ::close(taken);
  EXPECT_EQ(failed.log().rfind("<3>transaction-server: listen tcp 127.0.0.1:8000: bind: ", 0), 0U)
      << failed.log();
}

// A lookup that fails is neither a row nor "no row": no verdict, and the client, which
// waits for its reply without a limit, is told so.
TEST_F(Server, ARatingTheStoreCannotLookUpGetsNoVerdict) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  // More than the store keeps in its cache, so that the first is read from the file.
  for (int i = 0; i < 30; ++i) {
    std::string line = "M";
    line.append(std::to_string(i))
        .append(" ")
        .append(std::size_t{1} << 19, 'a')
        .append(" b 5 true\n");
    Fd fd = raw_connection();
    ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    ASSERT_EQ(wait_for_close(fd.get()), Close::clean) << i;
  }
  for (const char* file : {"", "-wal"}) {
    ASSERT_EQ(::truncate((db + file).c_str(), 0), 0);
  }
  EXPECT_EQ(rate("0\na\nb\n5\n"),
            "Message from server: transaction 0: not rated: the store failed\n");
  EXPECT_TRUE(server_->wait_for_log("N \"0\" not rated: store failed; reply sent"))
      << server_->log();
}

TEST_F(Server, AHangUpDoesNotStopTheServing) {
  start();
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  EXPECT_EQ(rate("6\na\nb\n1\n"), "Message from server: transaction 6: unknown: never submitted\n");
  // Ended by the hang-up, it would not exit with a status of its own.
  EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
  server_.reset();
}

// However many loops share the listening socket, a second server on its address is
// refused: it would otherwise take a share of the connections with a store of its own.
TEST_F(Server, ASecondServerOnTheSameAddressFails) {
  start();
  Background second(server_path, {});
  EXPECT_EQ(second.stop(0), 1) << second.log();
  EXPECT_NE(second.log().find("listen tcp 127.0.0.1:8000: bind: address already in use"),
            std::string::npos)
      << second.log();
  EXPECT_EQ(rate("6\na\nb\n1\n"), "Message from server: transaction 6: unknown: never submitted\n");
}

// Without --threads, one loop per CPU that the process may run on, at most 8.
TEST(ServerThreads, OnePerUsableCpuByDefault) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      cpus.push_back(cpu);
    }
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (cpus.size() < count) {
      continue;
    }
    std::string list = std::to_string(cpus[0]);
    if (count == 2) {
      list.append(",").append(std::to_string(cpus[1]));
    }
    // The server itself, not behind a wrapper that gives it --threads.
    Background server("/usr/bin/taskset", {"-c", list, TRANSACTION_SERVER});
    const std::string wanted = "transactions in memory, " + std::to_string(count) +
                               (count == 1 ? " thread\n" : " threads\n");
    EXPECT_TRUE(server.wait_for_log(wanted)) << list << ": " << server.log();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  }
}

TEST(ServerCommandLine, HelpAndMistakes) {
  Background help(server_path, {"--help"});
  EXPECT_EQ(help.stop(0), 0);
  EXPECT_EQ(help.output().rfind("usage: transaction-server", 0), 0U) << help.output();
  Background version(server_path, {"--version"});
  EXPECT_EQ(version.stop(0), 0);
  EXPECT_EQ(version.output(), "transaction-server (transaction-client) " PACKAGE_VERSION "\n");
  EXPECT_EQ(version.log(), "");
  Background bad(server_path, {"--listen", "localhost:8000"});
  EXPECT_EQ(bad.stop(0), 2);
  EXPECT_NE(bad.log().find("--listen wants HOST:PORT"), std::string::npos) << bad.log();
  EXPECT_NE(bad.log().find("usage: transaction-server"), std::string::npos);
}

}  // namespace
