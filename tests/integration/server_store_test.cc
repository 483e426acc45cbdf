// The real transaction-server on stores it cannot use: files it cannot write or that
// are damaged, refused at start, and a disk that fills up while it serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "fd.h"
#include "run_program.h"
#include "server_under_test.h"
#include "store_files.h"

namespace {

const std::string server_path = server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER);
const std::string client_path = CLIENT_LOCAL;

// A store such as the server leaves, in write-ahead-log mode with no -wal or -shm file
// beside it, holding a few thousand transactions.
void make_store(const std::string& db) {
  Background server(server_path, {"--db", db, "--listen", "127.0.0.1:8000"});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  ASSERT_EQ(server.stop(SIGTERM), 0) << server.log();
  ASSERT_EQ(RawDb(db).exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO transactions (id, body, sender, amount_cents) "
                "SELECT CAST(i AS BLOB), CAST(i || ' alice bob 20 true' AS BLOB), "
                "CAST('alice' AS BLOB), 2000 FROM n"),
            "");
  ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
}

// Overwrites the pages in the middle third of the SQLite file `db` with bytes that are
// no valid page.
void write_garbage_in_the_middle(const std::string& db) {
  const auto pages = static_cast<std::int64_t>(std::filesystem::file_size(db) / 4096);
  ASSERT_TRUE(write_garbage_pages(db, pages / 3 + 1, 2 * pages / 3));
}

// How the server is started on a store.
enum class RunAs {
  root,
  nobody,           // as a user that file modes stop
  read_only_mount,  // as root, its directory mounted read-only in a namespace of its own
};

// The program and arguments that start the server on `db`, in the directory `dir`.
std::pair<std::string, std::vector<std::string>> command(RunAs how, const TempDir& dir,
                                                         const std::string& db) {
  switch (how) {
    case RunAs::nobody:
      return {"/usr/bin/setpriv",
              {"--reuid=65534", "--regid=65534", "--clear-groups", server_path, "--db", db}};
    case RunAs::read_only_mount: {
      // The script's $0 is the directory and $1 the server.
      const std::string script =
          "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
          "exec \"$1\" --db \"$0/t.db\"";
      return {"/usr/bin/unshare", {"--mount", "/bin/sh", "-c", script, dir.path(), server_path}};
    }
    case RunAs::root:
      break;
  }
  return {server_path, {"--db", db}};
}

// Why this test run cannot start the server as `how` asks, or nothing when it can: a
// build as a user, or in a namespace without other users, has neither another user to
// become nor the right to mount.
std::string cannot_run_as(RunAs how) {
  const auto fails = [](const std::string& program, const std::vector<std::string>& args) {
    Background probe(program, args);
    return probe.stop(0) != 0;
  };
  switch (how) {
    case RunAs::nobody:
      if (fails("/usr/bin/setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"})) {
        return "needs root, to run the server as another user";
      }
      // A build tree of a user's own, as a package build keeps it, may let no other
      // user reach the server.
      if (fails("/usr/bin/setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", server_path, "--version"})) {
        return "needs a build tree that another user may enter, to run the server as one";
      }
      break;
    case RunAs::read_only_mount:
      if (fails("/usr/bin/unshare", {"--mount", "/bin/true"})) {
        return "needs root, to mount in a namespace of the server's own";
      }
      break;
    case RunAs::root:
      break;
  }
  return "";
}

struct Refusal {
  const char* store;
  std::function<void(const TempDir&, const std::string& db)> prepare;
  RunAs how;
  const char* reason;  // what the message says after the file's name
};

TEST(ServerStore, AStoreThatCannotServeIsRefusedAtStart) {
  const Refusal cases[] = {
      {"a file the server may not write",
       [](const TempDir& dir, const std::string& db) {
         make_store(db);
         ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
         ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
       },
       RunAs::nobody, "cannot write the store: attempt to write a readonly database"},
      {"a directory where the write-ahead log cannot be made",
       [](const TempDir& dir, const std::string& db) {
         make_store(db);
         ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
         ASSERT_EQ(::chmod(db.c_str(), 0666), 0);
       },
       RunAs::nobody, "attempt to write a readonly database"},
      {"a read-only mount", [](const TempDir&, const std::string& db) { make_store(db); },
       RunAs::read_only_mount, "unable to open database file"},
      {"garbage pages in the middle",
       [](const TempDir&, const std::string& db) {
         make_store(db);
         write_garbage_in_the_middle(db);
       },
       RunAs::root, "the store fails SQLite's quick check: "},
      {"no database at all",
       [](const TempDir&, const std::string& db) {
         const Fd fd(::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         const std::string text(8192, 't');
         ASSERT_EQ(::write(fd.get(), text.data(), text.size()), 8192);
       },
       RunAs::root, "file is not a database"},
  };
  // Tests run as root, which file modes do not stop: the server runs as nobody for those.
  std::string skipped;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.store);
    if (const std::string why = cannot_run_as(c.how); !why.empty()) {
      skipped += std::string("\n  ") + c.store + ": " + why;
      continue;
    }
    const TempDir dir;
    const std::string db = dir.file("t.db");
    c.prepare(dir, db);
    if (testing::Test::HasFatalFailure()) {
      return;
    }
    const auto [program, args] = command(c.how, dir, db);
    Background server(program, args);
    EXPECT_EQ(server.stop(0), 1) << server.log();
    const std::string log = server.log();
    const std::string prefix = "transaction-server: " + db + ": ";
    EXPECT_EQ(log.rfind(prefix + c.reason, 0), 0U) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the other cases passed; not run:" << skipped;
  }
}

// A disk that fills up under the server: each batch that fails is logged with SQLite's
// reason, what was stored before is still rated, and serving goes on.
TEST(ServerStore, AFullDiskIsLoggedAndServingGoesOn) {
  if (const std::string why = cannot_run_as(RunAs::read_only_mount); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const TempDir dir;
  // A small file system over the directory, in a mount namespace of the server's own.
  Background server("/usr/bin/unshare",
                    {"--mount", "/bin/sh", "-c",
                     "mount -t tmpfs -o size=384k tmpfs \"$0\" && exec \"$1\" --db \"$0/t.db\"",
                     dir.path(), server_path});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  const auto submit = [&server](const std::string& id, const std::string& receiver) {
    const RunResult r =
        run_program(client_path, {.input = id + "\nalice\n" + receiver + "\n20\nN\nC\n"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // A submit gets no answer; its log line says when the server is done with it.
    return server.wait_for_log(" M \"" + id + "\" ");
  };
  ASSERT_TRUE(submit("1", "bob")) << server.log();
  ASSERT_NE(server.log().find(" M \"1\" stored, submission 1"), std::string::npos) << server.log();
  const std::string full = "store failed: database or disk is full; 1 of 1 requests not served";
  const std::string large(30'000, 'x');
  int last = 1;
  while (last < 100 && server.log().find(full) == std::string::npos) {
    ++last;
    ASSERT_TRUE(submit(std::to_string(last), large)) << server.log();
  }
  EXPECT_NE(server.log().find(full), std::string::npos) << server.log();
  const auto rate = [](const std::string& id, const std::string& receiver) {
    return run_program(client_path, {.input = id + "\nalice\n" + receiver + "\n20\nN\nR\n"}).out;
  };
  EXPECT_EQ(rate("1", "bob"), "Message from server: transaction 1: genuine\n") << server.log();
  const std::string id = std::to_string(last);
  EXPECT_EQ(rate(id, large),
            "Message from server: transaction " + id + ": unknown: never submitted\n")
      << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// Submits a transaction of `id` with client-local and waits for the log line of it.
bool submit_to(const Background& server, const std::string& id, const std::string& receiver,
               const std::string& amount = "20") {
  const RunResult r =
      run_program(client_path, {.input = id + "\nalice\n" + receiver + "\n" + amount + "\nN\nC\n"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return server.wait_for_log(" M \"" + id + "\" ");
}

std::string rating_of(const std::string& id) {
  return run_program(client_path, {.input = id + "\nalice\nbob\n20\nN\nR\n"}).out;
}

// The store's files removed under the running server: the next batch is not
// acknowledged, what the server held is saved where the error line says, and the server
// stops with a status that the service does not restart on.
TEST(ServerStore, AStoreRemovedUnderTheServerIsSavedAndStopsIt) {
  struct Case {
    const char* removed;
    const char* suffix;
    const char* line;
  };
  const Case cases[] = {
      {"the -wal file", "-wal", "-shm was removed or replaced; what it held is saved in "},
      {"the main file", "", " was removed or replaced; what it held is saved in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    const TempDir dir;
    const std::string db = dir.file("t.db");
    std::string saved;
    {
      Background server(server_path, {"--db", db});
      ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
      EXPECT_TRUE(server.wait_for_log("created a new, empty store at " + db)) << server.log();
      ASSERT_TRUE(submit_to(server, "1", "bob")) << server.log();
      ASSERT_EQ(::unlink((db + c.suffix).c_str()), 0);
      ASSERT_TRUE(submit_to(server, "2", "bob")) << server.log();
      EXPECT_NE(server.log().find(" M \"2\" not stored: store failed"), std::string::npos)
          << server.log();
      EXPECT_EQ(server.stop(0), 3) << server.log();
      const std::string log = server.log();
      const std::size_t at = log.find(c.line);
      ASSERT_NE(at, std::string::npos) << log;
      const std::size_t from = at + std::string_view(c.line).size();
      saved = log.substr(from, log.find("; stopping\n", from) - from);
    }
    EXPECT_EQ(saved == db, *c.suffix != '\0') << saved;
    // Left at the path, a lost file's log would be replayed onto the next store there.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    Background again(server_path, {"--db", saved});
    ASSERT_TRUE(again.wait_for_log("listening on")) << again.log();
    EXPECT_EQ(again.log().find("created a new"), std::string::npos) << again.log();
    EXPECT_EQ(rating_of("1"), "Message from server: transaction 1: genuine\n") << again.log();
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.log();
  }
}

// A reader that holds the store's write-ahead log back is warned of; once it lets go,
// the log is cut back to the server's journal_size_limit (4 MiB) within one idle second
// (and a margin), with no submit to set it off.
TEST(ServerStore, AWriteAheadLogHeldBackIsToldOfAndShrinksOnceLetGo) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Background server(server_path, {"--db", db});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  RawDb reader(db);
  ASSERT_EQ(reader.exec("BEGIN"), "");
  ASSERT_EQ(reader.rows("SELECT count(*) FROM transactions").at(0).at(0), "0");
  const std::string large(200'000, 'x');
  for (int id = 1; id <= 40; ++id) {
    ASSERT_TRUE(submit_to(server, std::to_string(id), large)) << server.log();
  }
  EXPECT_TRUE(server.wait_for_log("store's write-ahead log holds ")) << server.log();
  EXPECT_NE(server.log().find(" frames behind: another connection holds a read transaction"),
            std::string::npos)
      << server.log();
  const std::string wal = db + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), std::uintmax_t{4} << 20);
  ASSERT_EQ(reader.exec("COMMIT"), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::filesystem::file_size(wal) > (std::uintmax_t{4} << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(std::filesystem::file_size(wal), std::uintmax_t{4} << 20);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// A correction sent under an identifier already stored is counted, and the log says
// that the first body stays.
TEST(ServerStore, AResubmitWithOtherFieldsIsLoggedAsSuch) {
  const TempDir dir;
  Background server(server_path, {"--db", dir.file("t.db")});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  ASSERT_TRUE(submit_to(server, "5", "bob", "2,50")) << server.log();
  ASSERT_TRUE(server.wait_for_log(" M \"5\" stored, submission 1")) << server.log();
  ASSERT_TRUE(submit_to(server, "5", "bob", "2.50")) << server.log();
  EXPECT_TRUE(
      server.wait_for_log(" M \"5\" already stored with other fields; submission 2 counted"))
      << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

// An older store's rows without an identifier, which nothing reaches, are told of at start.
TEST(ServerStore, RowsWithoutAnIdentifierAreToldOfAtStart) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  ASSERT_EQ(RawDb(db).exec("CREATE TABLE transactions (id BLOB PRIMARY KEY, body BLOB NOT NULL, "
                           "sender BLOB NOT NULL, amount_cents INTEGER, "
                           "submissions INTEGER NOT NULL DEFAULT 1); "
                           "INSERT INTO transactions (id, body, sender) VALUES "
                           "(NULL, x'31', x'61'), (x'32', x'32', x'61')"),
            "");
  Background server(server_path, {"--db", db});
  ASSERT_TRUE(server.wait_for_log("listening on")) << server.log();
  EXPECT_TRUE(
      server.wait_for_log("the store holds 1 transactions without an identifier; no "
                          "rating or submit reaches them, and they are left as they are"))
      << server.log();
  EXPECT_EQ(server.log().find("created a new"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(ServerStore, MulticastAndBroadcastHostsAreRefused) {
  for (const char* listen : {"224.0.0.1:8000", "255.255.255.255:8000"}) {
    Background server(server_path, {"--listen", listen});
    EXPECT_EQ(server.stop(0), 2) << listen;
    EXPECT_NE(server.log().find("--listen wants an address of this host, not the multicast or "
                                "broadcast address '" +
                                std::string(listen) + "'"),
              std::string::npos)
        << server.log();
  }
}

}  // namespace
