// The store against real SQLite files: what it refuses at start, the per-sender totals
// that a rating reads, and lookups that fail.
#include "store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store_files.h"

namespace {

// Submits `bodies` in one transaction and gives their submission counts (0 for a failure).
std::vector<std::int64_t> submit_all(Store& store, const std::vector<std::string>& bodies) {
  std::vector<std::int64_t> counts;
  EXPECT_EQ(store.begin().reason, "");
  for (const std::string& body : bodies) {
    const auto [submitted, error] = store.submit(body, parse_body(body));
    EXPECT_EQ(error.reason, "") << body;
    counts.push_back(submitted.submissions);
  }
  EXPECT_EQ(store.commit().reason, "");
  return counts;
}

// Bodies of `count` transactions of `sender`, identifiers from `first`, each of `amount`.
std::vector<std::string> bodies(const std::string& sender, int first, int count,
                                const std::string& amount) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) {
    std::string& body = out.emplace_back(std::to_string(i));
    body.append(" ").append(sender).append(" bob ").append(amount).append(" true");
  }
  return out;
}

History history_of(Store& store, const std::string& body) {
  auto [h, error] = store.history(body, parse_body(body));
  EXPECT_EQ(error.reason, "") << body;
  return h;
}

std::string pages_of(const std::string& db) {
  RawDb raw(db);
  return raw.rows("PRAGMA page_count").at(0).at(0);
}

TEST(StoreStart, RefusesADamagedFile) {
  struct Case {
    const char* damage;
    bool whole_file;  // else the pages in the middle only
    const char* error;
  };
  const Case cases[] = {
      {"garbage pages in the middle", false, "the store fails SQLite's quick check: "},
      {"garbage from the first page on", true, "file is not a database"},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const std::string db = dir.file("t.db");
    {
      Store store(db);
      ASSERT_EQ(store.error().reason, "");
      submit_all(store, bodies("alice", 1, 3000, "12.50"));
    }
    const std::int64_t pages = std::stoll(pages_of(db));
    ASSERT_GT(pages, 40);
    ASSERT_TRUE(write_garbage_pages(db, c.whole_file ? 1 : pages / 3, pages / 3 + 3));
    const Store damaged(db);
    EXPECT_EQ(damaged.error().reason.rfind(c.error, 0), 0U)
        << c.damage << ": " << damaged.error().reason;
    EXPECT_EQ(damaged.error().reason.find('\n'), std::string::npos) << damaged.error().reason;
  }
}

// The store takes a write at every start, so a disk that refuses it is found then,
// even when the file needs nothing made.
TEST(StoreStart, RefusesAStoreThatCannotBeWritten) {
  struct Case {
    const char* fault;
    std::atomic<bool> Faults::*on;
  };
  const Case cases[] = {{"writes fail", &Faults::writes}, {"syncs fail", &Faults::syncs}};
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      const TempDir dir;
      const std::string db = dir.file("t.db");
      FaultyDisk disk;
      if (existing) {
        const Store made(db);
        ASSERT_EQ(made.error().reason, "");
      }
      disk.faults.*c.on = true;
      const Store store(db);
      EXPECT_EQ(store.error().reason.rfind("cannot write the store: ", 0), 0U)
          << c.fault << (existing ? ", existing file: " : ", new file: ") << store.error().reason;
      disk.faults.*c.on = false;
      const Store again(db);
      EXPECT_EQ(again.error().reason, "") << c.fault;
    }
  }
}

TEST(Store, RatingQueriesAreLookupsByKey) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Store store(db);
  ASSERT_EQ(store.error().reason, "");
  submit_all(store, bodies("alice", 1, 200, "20"));
  RawDb raw(db);
  for (const char* query : rating_queries) {
    const auto plan = raw.rows(std::string("EXPLAIN QUERY PLAN ") + query);
    ASSERT_FALSE(plan.empty()) << query;
    for (const auto& step : plan) {
      const std::string& detail = step.back();
      EXPECT_EQ(detail.rfind("SEARCH ", 0), 0U) << query << ": " << detail;
      EXPECT_EQ(detail.find("SCAN"), std::string::npos) << query << ": " << detail;
    }
  }
}

TEST(Store, RepeatsAndBodiesWithoutAnAmountLeaveTheTotalsAlone) {
  Store store("");
  ASSERT_EQ(store.error().reason, "");
  EXPECT_EQ(submit_all(store, {"1 alice bob 20 true", "1 alice bob 20 true", "1 alice bob 900 true",
                               "2 alice bob lots true", "3 alice x bob 20 true",
                               "4 alice bob 30 false", "5 carol bob 10 true"}),
            (std::vector<std::int64_t>{1, 2, 3, 1, 1, 1, 1}));
  // Of alice's, 1 (its first body) and 4 have an amount; 2 has none, 3 is not well formed.
  const History h = history_of(store, "6 alice bob 1 true");
  EXPECT_FALSE(h.submitted);
  submit_all(store, {"6 alice bob 1 true"});
  const History six = history_of(store, "6 alice bob 1 true");
  EXPECT_TRUE(six.same_as_submitted);
  EXPECT_EQ(six.sender_amounts, 2);
  EXPECT_EQ(six.sender_sum, SumOfCents{5000});
  // The rated transaction's own row is left out of its sender's amounts.
  const History one = history_of(store, "1 alice bob 20 true");
  EXPECT_EQ(one.sender_amounts, 2);
  EXPECT_EQ(one.sender_sum, SumOfCents{3100});
}

TEST(Store, SenderTotalsStayExactPast64Bits) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Store store(db);
  ASSERT_EQ(store.error().reason, "");
  submit_all(store, bodies("dave", 1, 21, "9999999999999999.99"));
  const History h = history_of(store, "21 dave bob 9999999999999999.99 true");
  EXPECT_EQ(h.sender_amounts, 20);
  EXPECT_EQ(h.sender_sum, SumOfCents{20} * max_cents);
  RawDb raw(db);
  EXPECT_EQ(raw.rows("SELECT amounts, sum_high, sum_low FROM senders"),
            (std::vector<std::vector<std::string>>{{"21", "20", "999999999999999979"}}));
}

// A database from before the per-sender totals, with rows another program wrote too.
constexpr const char* older_database = R"sql(
CREATE TABLE transactions (
  id BLOB PRIMARY KEY, body BLOB NOT NULL, sender BLOB NOT NULL, amount_cents INTEGER,
  submissions INTEGER NOT NULL DEFAULT 1);
CREATE INDEX transactions_by_sender ON transactions (sender);
INSERT INTO transactions (id, body, sender, amount_cents) VALUES
  (CAST('1' AS BLOB), CAST('1 alice bob 20 true' AS BLOB), CAST('alice' AS BLOB), 2000),
  (CAST('2' AS BLOB), CAST('2 alice bob 20 true' AS BLOB), CAST('alice' AS BLOB), 2000),
  (CAST('3' AS BLOB), CAST('3 alice bob 20.00 true' AS BLOB), CAST('alice' AS BLOB), 2000),
  (CAST('4' AS BLOB), CAST('4 alice bob 500 true' AS BLOB), CAST('alice' AS BLOB), 50000),
  (CAST('5' AS BLOB), CAST('5 alice bob x true' AS BLOB), CAST('alice' AS BLOB), 'lots'),
  (CAST('6' AS BLOB), CAST('6 alice bob -1 true' AS BLOB), CAST('alice' AS BLOB), -100),
  (CAST('7' AS BLOB), CAST('7 alice bob 1 true' AS BLOB), CAST('alice' AS BLOB), 12.5),
  (CAST('8' AS BLOB), CAST('8 alice bob 1 true' AS BLOB), CAST('alice' AS BLOB), NULL),
  (CAST('9' AS BLOB), CAST('9 alice bob 1 true' AS BLOB), CAST('alice' AS BLOB), 0),
  (CAST('10' AS BLOB), CAST('10 alice bob 1 true' AS BLOB), CAST('alice' AS BLOB),
   1000000000000000000),
  (CAST('11' AS BLOB), CAST('11 bob carol 7 true' AS BLOB), CAST('bob' AS BLOB), 700);
)sql";

TEST(Store, SenderTotalsAreCountedFromTheRowsOfAnOlderDatabase) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  {
    RawDb raw(db);
    ASSERT_EQ(raw.exec(older_database), "");
  }
  Store store(db);
  ASSERT_EQ(store.error().reason, "");
  {
    RawDb raw(db);
    EXPECT_EQ(raw.rows("SELECT CAST(sender AS TEXT), amounts, sum_high, sum_low FROM senders "
                       "ORDER BY sender"),
              (std::vector<std::vector<std::string>>{{"alice", "4", "0", "56000"},
                                                     {"bob", "1", "0", "700"}}));
  }
  const History h = history_of(store, "4 alice bob 500 true");
  EXPECT_EQ(h.sender_amounts, 3);
  EXPECT_EQ(h.sender_sum, SumOfCents{6000});
  const Body four = parse_body("4 alice bob 500 true");
  EXPECT_EQ(rate_transaction(four, h), "suspicious: far above the sender's usual amount");
  // The totals go on from there.
  submit_all(store, {"12 alice bob 10 true"});
  EXPECT_EQ(history_of(store, "4 alice bob 500 true").sender_sum, SumOfCents{7000});
}

// Figures another program left in the senders table that no run of this one writes: a
// rating that would need them gives no verdict, and the sender's next submit counts the
// totals again from the rows.
TEST(Store, TotalsThatCannotBeRightGiveNoVerdictUntilCountedAgain) {
  struct Case {
    const char* corruption;
    bool row_cannot_be_right;  // else only leaving the rated row out shows it
  };
  const Case cases[] = {
      {"amounts = 'three'", true},
      {"amounts = 2.5", true},
      {"sum_low = x'00'", true},
      {"sum_low = -1", true},
      {"sum_low = 1000000000000000000", true},
      {"sum_high = -1", true},
      {"sum_high = 9223372036854775807", true},  // more than the amounts can add up to
      {"amounts = 9223372036854775807", true},
      {"amounts = 0", true},
      {"amounts = 10000", true},  // fewer hundredths than amounts
      {"amounts = 0, sum_low = 0", false},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const std::string db = dir.file("t.db");
    Store store(db);
    ASSERT_EQ(store.error().reason, "");
    submit_all(store, {"1 alice bob 20 true", "2 alice bob 30 true", "3 alice bob 40 true"});
    {
      RawDb raw(db);
      ASSERT_EQ(raw.exec(std::string("UPDATE senders SET ") + c.corruption), "");
    }
    const std::string body = "3 alice bob 40 true";
    const auto [h, error] = store.history(body, parse_body(body));
    EXPECT_EQ(error.reason, "a sender's totals in the store cannot be right") << c.corruption;
    if (c.row_cannot_be_right) {
      submit_all(store, {"4 alice bob 50 true"});
      const History counted = history_of(store, body);
      EXPECT_EQ(counted.sender_amounts, 3) << c.corruption;
      EXPECT_EQ(counted.sender_sum, SumOfCents{10000}) << c.corruption;
    }
  }
}

TEST(Store, ASubmissionCountOutOfRangeStaysAWholeNumber) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"'many'", 2},
      {"-3", 2},
      {"0", 2},
      {"4.5", 2},
      {"9223372036854775806", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [stored, next] : cases) {
    const TempDir dir;
    const std::string db = dir.file("t.db");
    Store store(db);
    ASSERT_EQ(store.error().reason, "");
    submit_all(store, {"1 alice bob 20 true"});
    {
      RawDb raw(db);
      ASSERT_EQ(raw.exec(std::string("UPDATE transactions SET submissions = ") + stored), "");
    }
    EXPECT_EQ(submit_all(store, {"1 alice bob 20 true"}), std::vector<std::int64_t>{next})
        << stored;
  }
}

// A lookup that cannot read the store is an error, never "not submitted". Another
// connection's write makes the store read its file again rather than its cache.
TEST(Store, ALookupThatCannotReadTheStoreIsAnError) {
  struct Case {
    const char* fault;
    bool garbage;  // else reads fail
    const char* error;
  };
  const Case cases[] = {
      {"garbage pages", true, "database disk image is malformed"},
      {"reads fail", false, "disk I/O error"},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const std::string db = dir.file("t.db");
    FaultyDisk disk;
    Store store(db);
    ASSERT_EQ(store.error().reason, "");
    submit_all(store, bodies("alice", 1, 2000, "20"));
    const std::string body = "1500 alice bob 20 true";
    ASSERT_TRUE(history_of(store, body).same_as_submitted);
    {
      RawDb raw(db);
      ASSERT_EQ(raw.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
      if (c.garbage) {
        ASSERT_TRUE(write_garbage_pages(db, 2, std::stoll(pages_of(db))));
      }
      ASSERT_EQ(raw.exec("PRAGMA user_version = 7"), "");
    }
    disk.faults.reads = !c.garbage;
    const auto [h, error] = store.history(body, parse_body(body));
    EXPECT_EQ(error.reason, c.error) << c.fault;
    disk.faults.reads = false;
  }
}

TEST(StoreStart, TellsWhenItMadeANewStore) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  EXPECT_TRUE(Store(db).opened().created);
  EXPECT_FALSE(Store(db).opened().created);
  EXPECT_FALSE(Store("").opened().created);
}

// New stores refuse a row without an identifier; an older one may hold such rows, which
// are counted at start and then left alone: no lookup or submit matches them.
TEST(StoreStart, RowsWithoutAnIdentifierAreCountedAndLeftAlone) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  {
    const Store made(db);
    RawDb raw(db);
    EXPECT_EQ(raw.exec("INSERT INTO transactions (id, body, sender) VALUES (NULL, x'31', x'61')")
                  .rfind("NOT NULL constraint failed", 0),
              0U);
  }
  const std::string older = dir.file("older.db");
  {
    RawDb raw(older);
    ASSERT_EQ(raw.exec(older_database), "");
    ASSERT_EQ(raw.exec("INSERT INTO transactions (id, body, sender, amount_cents) VALUES "
                       "(NULL, CAST('20 carol bob 5 true' AS BLOB), CAST('carol' AS BLOB), 500), "
                       "(NULL, CAST('21 carol bob 5 true' AS BLOB), CAST('carol' AS BLOB), 500)"),
              "");
  }
  Store store(older);
  ASSERT_EQ(store.error().reason, "");
  EXPECT_EQ(store.opened().rows_without_id, 2);
  EXPECT_FALSE(history_of(store, "20 carol bob 5 true").submitted);
  EXPECT_EQ(submit_all(store, {"20 carol bob 5 true"}), std::vector<std::int64_t>{1});
  EXPECT_EQ(Store(db).opened().rows_without_id, 0);
}

// What another program may do to the files at the store's path while it is open, and
// where the store then saves what it holds.
TEST(Store, FilesRemovedOrReplacedAtItsPathAreFoundAndWhatItHoldsIsSaved) {
  struct Case {
    const char* change;
    std::function<void(const std::string& db, const std::string& other)> make;
    FilesAtPath found;
  };
  const auto replace = [](const std::string& with, const std::string& path) {
    ASSERT_EQ(std::rename(with.c_str(), path.c_str()), 0) << path;
  };
  const Case cases[] = {
      {"-wal removed",
       [](const std::string& db, const std::string&) { ::unlink((db + "-wal").c_str()); },
       FilesAtPath::wal_replaced},
      {"-shm removed",
       [](const std::string& db, const std::string&) { ::unlink((db + "-shm").c_str()); },
       FilesAtPath::wal_replaced},
      {"-wal replaced",
       [&](const std::string& db, const std::string& other) {
         replace(other + "-wal", db + "-wal");
       },
       FilesAtPath::wal_replaced},
      {"main file removed", [](const std::string& db, const std::string&) { ::unlink(db.c_str()); },
       FilesAtPath::main_replaced},
      {"main file replaced",
       [&](const std::string& db, const std::string& other) { replace(other, db); },
       FilesAtPath::main_replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const TempDir dir;
    const std::string db = dir.file("t.db");
    const std::string other = dir.file("other.db");
    const Store other_store(other);
    Store store(db);
    ASSERT_EQ(store.error().reason, "");
    submit_all(store, {"1 alice bob 20 true"});
    EXPECT_EQ(store.files_at_path().value, FilesAtPath::ours);
    c.make(db, other);
    submit_all(store, {"2 alice bob 20 true"});
    const auto [found, error] = store.files_at_path();
    ASSERT_EQ(error.reason, "");
    EXPECT_EQ(found, c.found);
    const auto [saved_in, not_saved] = store.save_lost(found);
    ASSERT_EQ(not_saved.reason, "");
    if (found == FilesAtPath::wal_replaced) {
      EXPECT_EQ(saved_in, db);
    } else {
      EXPECT_EQ(saved_in.rfind(db + ".saved-", 0), 0U) << saved_in;
    }
    EXPECT_TRUE(store.begin());  // it takes no more requests
    RawDb saved(saved_in);
    EXPECT_EQ(saved.rows("SELECT CAST(id AS TEXT) FROM transactions ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  }
  EXPECT_EQ(Store("").files_at_path().value, FilesAtPath::ours);
}

// Cutting the log back waits for its readers; the store does not: a reader that holds a
// read transaction keeps the -wal as it is, and the checkpoint returns at once rather
// than after the 2 s a statement waits for a lock.
TEST(Store, ACheckpointDoesNotWaitForAReader) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Store store(db);
  submit_all(store, bodies("alice", 1, 100, "20"));
  ASSERT_GT(store.wal_frames(), 0);
  RawDb reader(db);
  ASSERT_EQ(reader.exec("BEGIN"), "");
  ASSERT_EQ(reader.rows("SELECT count(*) FROM transactions").at(0).at(0), "100");
  const auto start = std::chrono::steady_clock::now();
  const auto [held, error] = store.checkpoint(Store::Through::cut_back);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(error.reason, "");
  EXPECT_GT(held.frames, 0);
  EXPECT_EQ(held.behind, 0);
  ASSERT_EQ(reader.exec("COMMIT"), "");
  const auto [cut, e] = store.checkpoint(Store::Through::cut_back);
  EXPECT_EQ(cut.frames, 0);
  EXPECT_EQ(cut.bytes, 0);
}

}  // namespace
