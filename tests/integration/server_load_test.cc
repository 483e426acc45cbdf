// The transaction-server under load: many idle connections, a crash in the middle of a
// stream of submits, more requests than its memory budget holds, no descriptors left,
// a standard error that nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "background.h"
#include "fake_server.h"
#include "fd.h"
#include "loopback.h"
#include "process.h"
#include "run_program.h"
#include "sanitized.h"
#include "server_fixture.h"
#include "server_under_test.h"
#include "store_files.h"

namespace {

const std::string server_path = server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER);
const std::string client_path = CLIENT_LOCAL;

// The server's memory budget, and what its memory may grow by beside what the budget
// held: a line being copied as it grows, a reply being made, the allocator's slack.
constexpr long budget_bytes = 64L << 20;
constexpr long beside_budget_kib = 16L * 1024;

// The most the server's memory budget ever held, as it tells when it stops; -1 if not.
long budget_high_water(const std::string& log) {
  const std::string mark = "the memory budget held at most ";
  const std::size_t at = log.rfind(mark);
  return at == std::string::npos ? -1 : std::stol(log.substr(at + mark.size()));
}

// The lines of `log` that hold none of `texts`, for a failure's message.
std::string lines_without(std::string_view log, const std::vector<std::string>& texts) {
  std::string out;
  while (!log.empty()) {
    const std::size_t lf = log.find('\n');
    const std::string_view line = log.substr(0, lf == std::string_view::npos ? log.size() : lf + 1);
    if (std::none_of(texts.begin(), texts.end(), [line](const std::string& t) {
          return line.find(t) != std::string_view::npos;
        })) {
      out.append(line);
    }
    log.remove_prefix(line.size());
  }
  return out;
}

// The submit of transaction `i`. (Built by appending: GCC 12 sees a false overlap in
// "M" + text.)
std::string submit_line(int i) {
  std::string line = "M";
  line.append(std::to_string(i)).append(" a b 1 true\n");
  return line;
}

// A request line just under the longest allowed, most of it the identifier.
std::string request_near_1_mib(char kind, char id) {
  std::string line(1, kind);
  line.append((std::size_t{1} << 20) - 64, id).append(" a b 1 true\n");
  return line;
}

// Sends `line` on `count` connections at once, each from a thread of its own, and tells
// how the server closed each.
std::vector<Close> send_at_once(const std::string& line, std::size_t count) {
  std::vector<Close> seen(count, Close::none);
  std::vector<std::thread> senders;
  senders.reserve(seen.size());
  for (Close& c : seen) {
    senders.emplace_back([&line, &c] {
      const Fd fd = connect_loopback("127.0.0.1", 8000);
      const timeval limit{20, 0};
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // The server may close before it has read all: a short send is no failure here.
      (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
      c = wait_for_close(fd.get(), std::chrono::seconds(20));
    });
  }
  for (std::thread& t : senders) {
    t.join();
  }
  return seen;
}

class ServerLoad : public ServerTest {
 protected:
  // Sends 300 requests of `kind` near 1 MiB each at once, far more than the budget holds,
  // and expects each logged as `served`, `refused` or dropped unfinished, some of them
  // not served, and the server within its budget once stopped. Tells how each client's
  // connection ended, and what the server logged.
  std::pair<std::vector<Close>, std::string> send_past_the_budget(char kind,
                                                                  const std::string& served,
                                                                  const std::string& refused) {
    constexpr std::size_t count = 300;
    const long before_kib = peak_memory_kib(server_->pid());
    const std::vector<Close> seen = send_at_once(request_near_1_mib(kind, '7'), count);
    const std::string dropped = "dropped: the largest unfinished line";
    EXPECT_EQ(wait_for_lines({served, refused, dropped}, count, std::chrono::seconds(60)), count)
        << lines_without(server_->log(), {served, refused, dropped});
    const std::string log = server_->log();
    EXPECT_GT(count_of(log, refused) + count_of(log, dropped), 0U) << log.substr(0, 2000);
    expect_within_budget(before_kib, peak_memory_kib(server_->pid()));
    return {seen, log};
  }
  // Stops the server and checks that its memory budget held no more than it may, and
  // that its memory grew by little more than the budget held, which a copy that the
  // budget does not count would pass; `before_kib` is its peak before the load,
  // `peak_kib` before the stop.
  void expect_within_budget(long before_kib, long peak_kib) {
    ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->log().substr(0, 2000);
    const long held = budget_high_water(server_->log());
    EXPECT_GT(held, 0) << server_->log().substr(0, 2000);
    EXPECT_LE(held, budget_bytes);
    server_.reset();
    if (!peak_memory_judged) {
      // AddressSanitizer holds freed memory back for a while; ThreadSanitizer's shadow
      // memory grows with the memory used.
      std::cout << "peak memory not judged under a sanitizer: " << peak_kib << " KiB\n";
      return;
    }
    ASSERT_GT(before_kib, 0);
    std::cout << "peak memory grew by " << peak_kib - before_kib << " KiB; the budget held "
              << held / 1024 << " KiB\n";
    EXPECT_LT(peak_kib - before_kib, held / 1024 + beside_budget_kib)
        << "budget held " << held << " bytes; peak before " << before_kib << " KiB, after "
        << peak_kib << " KiB";
  }
  // Rates transaction ID (never submitted) with client-local and tells whether the
  // reply came.
  static bool rated(const std::string& id) {
    RunResult r = run_program(client_path, {.input = id + "\na\nb\n1\nN\nR\n"});
    return r.out == "Message from server: transaction " + id + ": unknown: never submitted\n";
  }
  // Holds `count` connections open that send nothing.
  static std::vector<Fd> silent_connections(int count) {
    std::vector<Fd> held;
    for (int i = 0; i < count; ++i) {
      Fd fd = connect_loopback("127.0.0.1", 8000);
      if (!fd) {
        ADD_FAILURE() << "connection " << i << " refused";
        break;
      }
      held.push_back(std::move(fd));
    }
    return held;
  }
};

TEST_F(ServerLoad, SilentConnectionsDelayNoRequest) {
  start();
  const std::vector<Fd> held = silent_connections(500);
  RunResult submit = run_program(client_path, {.input = "1\na\nb\n5\nN\nC\n"});
  EXPECT_EQ(submit.out, "");
  // A submit gets no answer, and with more than one loop the rating could overtake it.
  ASSERT_TRUE(server_->wait_for_log(" M \"1\" stored, submission 1\n")) << server_->log();
  RunResult rate = run_program(client_path, {.input = "1\na\nb\n5\nN\nR\n"});
  EXPECT_EQ(rate.out, "Message from server: transaction 1: genuine\n");
  ASSERT_TRUE(server_->wait_for_log("dropped: nothing received for 5 s", std::chrono::seconds(10)));
  // Served while all 500 were still held: the log says so before the first drop.
  const std::string log = server_->log();
  const std::size_t first_drop = log.find("dropped: nothing received for 5 s");
  const std::size_t stored = log.find(" M \"1\" stored, submission 1\n");
  const std::size_t served = log.find(" N \"1\" rated genuine; reply sent\n");
  EXPECT_LT(stored, first_drop) << log.substr(0, 2000);
  EXPECT_LT(served, first_drop) << log.substr(0, 2000);
}

TEST_F(ServerLoad, TenThousandOpenConnectionsAreServedBeside) {
  constexpr int count = 10000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < count + 200) {
    GTEST_SKIP() << "the hard limit on open files is " << lim.rlim_max;
  }
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  start();
  {
    const std::vector<Fd> held = silent_connections(count);
    EXPECT_TRUE(rated("2"));
    // The first of them is still open, not dropped to make room.
    char c = 0;
    EXPECT_EQ(::recv(held.front().get(), &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(ServerLoad, UnfinishedLinesStayWithinTheMemoryBudget) {
  constexpr int lines = 128;  // twice the budget's worth of 1 MiB lines
  start();
  const long before_kib = peak_memory_kib(server_->pid());
  std::vector<Fd> held(lines);
  std::vector<std::thread> senders;
  senders.reserve(lines);
  for (int i = 0; i < lines; ++i) {
    senders.emplace_back([&fd = held[static_cast<std::size_t>(i)]] {
      fd = connect_loopback("127.0.0.1", 8000);
      const timeval limit{10, 0};
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const std::string line(std::size_t{1} << 20, 'M');  // the longest allowed, no line feed
      (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    });
  }
  for (std::thread& t : senders) {
    t.join();
  }
  // At most 64 lines of 1 MiB fit: the rest are dropped, the largest first.
  const std::string dropped = "dropped: the largest unfinished line";
  EXPECT_GE(wait_for_lines({dropped}, lines - 64, std::chrono::seconds(10)),
            std::size_t{lines - 64});
  EXPECT_TRUE(rated("3"));
  const long peak_kib = peak_memory_kib(server_->pid());
  for (Fd& fd : held) {
    reset_connection(fd);  // no line to finish: the stop need not wait for them
  }
  expect_within_budget(before_kib, peak_kib);
}

// Requests whose lines are complete hold the budget until their work ends: a rating
// until its call back, here given up after its 3 s to a closed port; a submit until its
// commit, here failing behind another connection's write lock. What finds the budget
// spent is refused.
TEST_F(ServerLoad, RatingsWaitingToCallBackStayWithinTheMemoryBudget) {
  start();
  ASSERT_TRUE(port_is_free("127.0.0.1", 9000));
  // A reply as long as the line: near 1 MiB each.
  const auto [seen, log] =
      send_past_the_budget('N', "rated unknown: never submitted; call back failed: connect: ",
                           "not rated: the server is at its memory budget; ");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Close::none), 0);
}

TEST_F(ServerLoad, SubmitsWaitingForTheStoreStayWithinTheMemoryBudget) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  RawDb other(db);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  const auto [seen, log] = send_past_the_budget('M', "not stored: store failed",
                                                "not stored: the server is at its memory budget");
  // Nothing could be stored, and no client was told otherwise.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Close::reset), std::ssize(seen));
  EXPECT_EQ(count_of(log, " stored, submission "), 0U);
}

TEST_F(ServerLoad, AcceptFailuresAreLoggedAndServingGoesOn) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (::access(prlimit.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no " << prlimit;
  }
  if (sanitized) {
    // The sanitizers' own checks open descriptors as they go, and with none left
    // UndefinedBehaviorSanitizer reports a type check it could not make as a fault.
    GTEST_SKIP() << "not judged with sanitizers, which need descriptors of their own";
  }
  start_program(prlimit, {"--nofile=32", server_path});
  {
    const std::vector<Fd> held = silent_connections(64);
    ASSERT_TRUE(server_->wait_for_log("accept failed: too many open files"));
    const long cpu_before = cpu_time_ms(server_->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Retried every few milliseconds, not in a loop that burns a processor, and logged
    // at most once a second.
    EXPECT_LT(cpu_time_ms(server_->pid()) - cpu_before, 500) << server_->log();
    EXPECT_LE(count_of(server_->log(), "accept failed:"), 3U) << server_->log();
  }
  EXPECT_TRUE(rated("4")) << server_->log();
}

// Submits `total` transactions over `threads` connections at a time, each waiting for
// the server's close, and keeps the identifiers whose close came before `stop` is set.
class Submitter {
 public:
  Submitter(int total, int threads) {
    workers_.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t, total, threads] {
        for (int i = t; i < total && submit(i); i += threads) {
        }
      });
    }
  }
  ~Submitter() { join(); }
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  void join() {
    for (std::thread& w : workers_) {
      if (w.joinable()) {
        w.join();
      }
    }
  }
  std::size_t acknowledged() {
    std::lock_guard lock(mutex_);
    return acked_.size();
  }
  /// Runs `stop` with no acknowledgement counted meanwhile or after; returns those before.
  template <class F>
  std::vector<int> stop_with(F stop) {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stop();
    return acked_;
  }

 private:
  // One submit; false once the server is gone.
  bool submit(int i) {
    Fd fd = connect_loopback("127.0.0.1", 8000);
    if (!fd) {
      return false;
    }
    const std::string line = submit_line(i);
    const timeval limit{10, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
      return false;
    }
    char c = 0;
    if (::recv(fd.get(), &c, 1, 0) != 0) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      acked_.push_back(i);
    }
    return true;
  }

  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<int> acked_;
  std::vector<std::thread> workers_;
};

TEST_F(ServerLoad, AKillLosesNoSubmitWhoseCloseWasSeen) {
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  std::vector<int> acked;
  {
    Submitter load(4000, 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (load.acknowledged() < 1500 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = server_->pid();
    acked = load.stop_with([pid] { ::kill(pid, SIGKILL); });
    load.join();
  }
  // Ended by the kill (-1), not by itself before it: a sanitizer's report ends it early.
  EXPECT_EQ(server_->stop(SIGKILL), -1) << server_->log().substr(0, 2000);
  ASSERT_GE(acked.size(), 1500U) << server_->log().substr(0, 2000);

  start({"--db", db});  // recovers the file
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->log();
  server_.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_stmt* find = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT 1 FROM transactions WHERE id = ?1", -1, &find, nullptr),
            SQLITE_OK);
  std::vector<int> missing;
  for (const int i : acked) {
    const std::string id = std::to_string(i);
    sqlite3_bind_blob(find, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(find) != SQLITE_ROW) {
      missing.push_back(i);
    }
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  EXPECT_EQ(missing.size(), 0U) << "of " << acked.size() << " acknowledged, first missing "
                                << (missing.empty() ? -1 : missing.front());
}

// The kernel closes the sockets of a process that dies; that close must not read as
// the server's acknowledgement.
TEST_F(ServerLoad, AKillWhileSubmitsWaitOnTheStoreAcknowledgesNone) {
  constexpr int count = 50;
  const TempDir dir;
  const std::string db = dir.file("transactions.db");
  start({"--db", db});
  RawDb other(db);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  std::vector<Close> seen(count, Close::none);
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  clients.reserve(count);
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([i, &seen, &sent] {
      const Fd fd = connect_loopback("127.0.0.1", 8000);
      const std::string line = submit_line(i);
      if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(line.size())) {
        ++sent;
      }
      seen[static_cast<std::size_t>(i)] = wait_for_close(fd.get(), std::chrono::seconds(20));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent, count);
  const pid_t pid = server_->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (std::thread& c : clients) {
    c.join();
  }
  EXPECT_EQ(server_->stop(SIGKILL), -1) << server_->log().substr(0, 2000);
  server_.reset();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Close::reset), count)
      << std::count(seen.begin(), seen.end(), Close::clean) << " clean closes";
}

// A stalled reader of standard error (a pipe, a journal that does not keep up) stops
// neither the serving nor the stop.
TEST_F(ServerLoad, AStandardErrorThatNobodyReadsHoldsNothingUp) {
  constexpr int count = 3000;  // log lines of far more than a pipe holds
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Fd unread(ends[0]);
  server_ = std::make_unique<Background>(server_path, std::vector<std::string>{},
                                         std::vector<std::string>{}, Fd(ends[1]));
  Fd probe;
  for (int tries = 0; tries < 500 && !probe; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe = connect_loopback("127.0.0.1", 8000);
  }
  ASSERT_TRUE(probe);
  probe.reset();
  int stored = 0;
  for (int i = 0; i < count; ++i) {
    const Fd fd = connect_loopback("127.0.0.1", 8000);
    const std::string line = submit_line(i);
    (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (wait_for_close(fd.get(), std::chrono::seconds(10)) != Close::clean) {
      break;
    }
    ++stored;
  }
  EXPECT_EQ(stored, count);
  EXPECT_EQ(server_->stop(SIGTERM, std::chrono::seconds(10)), 0);
  server_.reset();
}

}  // namespace
