// The transaction-server under load: many idle connections, a crash in the middle of a
// stream of submits, more unfinished lines than its memory budget, no descriptors left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "fd.h"
#include "loopback.h"
#include "run_program.h"

namespace {

const std::string server_path = TRANSACTION_SERVER;
const std::string client_path = CLIENT_LOCAL;

// Whether the programs run under the sanitizers (the asan preset builds with both).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

class ServerLoad : public testing::Test {
 protected:
  void start(const std::vector<std::string>& args = {}, const std::string& path = server_path) {
    server_ = std::make_unique<Background>(path, args);
    ASSERT_TRUE(server_->wait_for_log("listening on")) << server_->log();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
    }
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

  std::unique_ptr<Background> server_;
};

TEST_F(ServerLoad, SilentConnectionsDelayNoRequest) {
  start();
  const std::vector<Fd> held = silent_connections(500);
  RunResult submit = run_program(client_path, {.input = "1\na\nb\n5\nN\nC\n"});
  EXPECT_EQ(submit.out, "");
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
  constexpr long budget_kib = 64L * 1024;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_of(server_->log(), dropped) < lines - 64 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(count_of(server_->log(), dropped), std::size_t{lines - 64});
  EXPECT_TRUE(rated("3"));
  const long peak_kib = peak_memory_kib(server_->pid());
  if (sanitized) {
    // AddressSanitizer holds freed memory back for a while.
    GTEST_SKIP() << "peak memory not judged under AddressSanitizer: " << peak_kib << " KiB";
  }
  EXPECT_LT(peak_kib, budget_kib + 16L * 1024)
      << "peak " << peak_kib << " KiB, " << before_kib << " KiB before the lines";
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
  start({"--nofile=32", server_path}, prlimit);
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
    std::string line = "M";
    line.append(std::to_string(i)).append(" a b 1 true\n");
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
  char dir[] = "/tmp/txserver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/transactions.db";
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
  server_->stop(SIGKILL);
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
  for (const char* file : {"", "-wal", "-shm"}) {
    ::unlink((db + file).c_str());
  }
  ::rmdir(dir);
}

}  // namespace
