// The store thread: the order of requests, and what a batch answers when the store
// fails under it.
#include "store_thread.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fds.h"
#include "log.h"
#include "store_files.h"

namespace {

struct Request {
  Ask ask;
  std::string body;
};

Request submit(std::string body) {
  return {Ask::submit, std::move(body)};
}
Request rate(std::string body) {
  return {Ask::history, std::move(body)};
}

std::string verdict_in(const std::optional<Answer>& a, const std::string& body) {
  if (!a || a->store_failed) {
    return "no answer";
  }
  return std::string(rate_transaction(parse_body(body), a->history));
}

// A store with its thread, asked from an event loop of the test's own.
class Asker {
 public:
  explicit Asker(const std::string& path) : store_(path) {}

  const Store& store() const { return store_; }

  /// Pushes `requests` in one turn of the loop, so that they reach the store together,
  /// and gives their answers in the same order; an answer that never came is missing.
  std::vector<std::optional<Answer>> in_one_turn(const std::vector<Request>& requests) {
    std::vector<std::optional<Answer>> answers(requests.size());
    asio::post(loop_, [&] {
      for (std::size_t i = 0; i < requests.size(); ++i) {
        async_ask(link_, requests[i].ask, requests[i].body,
                  asio::bind_executor(loop_, [&answers, i](Answer a) { answers[i] = a; }));
      }
    });
    // Each ask keeps the loop busy until it is answered.
    loop_.restart();
    loop_.run_for(std::chrono::seconds(20));
    return answers;
  }

  /// The verdict on `body` from the store as it is now.
  std::string verdict(const std::string& body) {
    return verdict_in(in_one_turn({rate(body)})[0], body);
  }

 private:
  Store store_;
  asio::io_context loop_;
  StoreThread thread_{store_, loop_.get_executor()};
  StoreLink link_{thread_, loop_.get_executor()};
};

TEST(StoreThread, ARatingSeesTheSubmitsPushedBeforeItInTheSameTurn) {
  Asker asker("");
  ASSERT_EQ(asker.store().error().reason, "");
  const std::string body = "17 acc1 acc2 25 true";
  const auto answers = asker.in_one_turn({rate(body), submit(body), rate(body), submit(body)});
  ASSERT_TRUE(answers[0] && answers[1] && answers[2] && answers[3]);
  EXPECT_EQ(verdict_in(answers[0], body), "unknown: never submitted");
  EXPECT_EQ(answers[1]->submissions, 1);
  EXPECT_FALSE(answers[1]->store_failed);
  EXPECT_EQ(verdict_in(answers[2], body), "genuine");
  EXPECT_EQ(answers[3]->submissions, 2);
}

// A batch whose commit fails keeps nothing: its submits are not acknowledged, and its
// ratings, even those that saw one of its submits, are answered from the store as it is
// after the rollback.
TEST(StoreThread, AFailedCommitAcknowledgesNothingAndItsRatingsSeeTheRollback) {
  struct Case {
    const char* fault;
    std::atomic<bool> Faults::*on;
  };
  // SQLite ends the transaction itself after the first two; the third leaves it open.
  const Case cases[] = {{"writes fail", &Faults::writes},
                        {"syncs fail", &Faults::syncs},
                        {"syncs busy", &Faults::busy_syncs}};
  const std::string usual = "1 alice bob 20 true";
  const std::string big = "9 alice bob 500 true";
  for (const Case& c : cases) {
    const TempDir dir;
    FaultyDisk disk;
    Asker asker(dir.file("t.db"));
    ASSERT_EQ(asker.store().error().reason, "");
    for (const auto& a : asker.in_one_turn(
             {submit(usual), submit("2 alice bob 20 true"), submit("3 alice bob 20 true")})) {
      ASSERT_TRUE(a && a->submissions == 1) << c.fault;
    }

    disk.faults.*c.on = true;
    const auto failed = asker.in_one_turn({submit(big), rate(big), rate(usual)});
    disk.faults.*c.on = false;
    ASSERT_TRUE(failed[0] && failed[1] && failed[2]) << c.fault;
    EXPECT_TRUE(failed[0]->store_failed) << c.fault;
    EXPECT_EQ(failed[0]->submissions, 0) << c.fault;
    EXPECT_EQ(verdict_in(failed[1], big), "unknown: never submitted") << c.fault;
    EXPECT_EQ(verdict_in(failed[2], usual), "genuine") << c.fault;

    EXPECT_EQ(asker.verdict(big), "unknown: never submitted") << c.fault;
    const auto again = asker.in_one_turn({submit(big)});
    ASSERT_TRUE(again[0]) << c.fault;
    EXPECT_EQ(again[0]->submissions, 1) << c.fault;  // the failed one left no row
    // ... nor any amount in alice's totals: the mean of the others is still 20.
    EXPECT_EQ(asker.verdict(big), "suspicious: far above the sender's usual amount") << c.fault;
    EXPECT_EQ(asker.verdict(usual), "genuine") << c.fault;
  }
}

// A submit that fails after its row was written, on a fault SQLite does not roll back
// by itself: the table of sender totals renamed by another program between batches.
// The batch is dropped whole, its rating does not see the row, and the next batch
// begins afresh.
TEST(StoreThread, AFailedSubmitDropsTheRowsItsBatchWrote) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Asker asker(db);
  ASSERT_EQ(asker.store().error().reason, "");
  ASSERT_EQ(asker.in_one_turn({submit("1 alice bob 20 true")})[0]->submissions, 1);
  RawDb other(db);
  ASSERT_EQ(other.exec("ALTER TABLE senders RENAME TO senders_away"), "");
  const std::string body = "2 alice bob 20 true";
  const auto failed = asker.in_one_turn({submit(body), rate(body)});
  ASSERT_TRUE(failed[0] && failed[1]);
  EXPECT_TRUE(failed[0]->store_failed);
  EXPECT_EQ(verdict_in(failed[1], body), "unknown: never submitted");
  ASSERT_EQ(other.exec("ALTER TABLE senders_away RENAME TO senders"), "");
  const auto again = asker.in_one_turn({submit(body)});
  ASSERT_TRUE(again[0]);
  EXPECT_FALSE(again[0]->store_failed);
  EXPECT_EQ(again[0]->submissions, 1);
}

// A correction sent under the same identifier changes nothing stored, and the answer
// says so.
TEST(StoreThread, AResubmitWithOtherFieldsIsCountedAndTold) {
  Asker asker("");
  const auto answers =
      asker.in_one_turn({submit("2 alice bob 2,50 true"), submit("2 alice bob 2.50 true"),
                         submit("2 alice bob 2,50 true")});
  ASSERT_TRUE(answers[0] && answers[1] && answers[2]);
  EXPECT_EQ(answers[0]->submissions, 1);
  EXPECT_FALSE(answers[0]->other_fields);
  EXPECT_EQ(answers[1]->submissions, 2);
  EXPECT_TRUE(answers[1]->other_fields);
  EXPECT_EQ(answers[2]->submissions, 3);
  EXPECT_FALSE(answers[2]->other_fields);
  EXPECT_EQ(asker.verdict("2 alice bob 2.50 true"),
            "suspicious: differs from the submitted transaction");
}

// Another program holds the write lock for longer than the store waits for it.
TEST(StoreThread, ABatchThatCannotBeginStoresNothingAndStillRates) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  Asker asker(db);
  ASSERT_EQ(asker.store().error().reason, "");
  const std::string stored = "1 alice bob 20 true";
  ASSERT_EQ(asker.in_one_turn({submit(stored)})[0]->submissions, 1);
  RawDb other(db);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "");
  const auto answers = asker.in_one_turn({submit("2 alice bob 20 true"), rate(stored)});
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_TRUE(answers[0]->store_failed);
  EXPECT_EQ(answers[0]->submissions, 0);
  EXPECT_EQ(verdict_in(answers[1], stored), "genuine");
  ASSERT_EQ(other.exec("ROLLBACK"), "");
  EXPECT_EQ(asker.in_one_turn({submit("2 alice bob 20 true")})[0]->submissions, 1);
}

TEST(StoreThread, ALookupThatFailsIsAStoreFailure) {
  const TempDir dir;
  const std::string db = dir.file("t.db");
  FaultyDisk disk;
  Asker asker(db);
  ASSERT_EQ(asker.store().error().reason, "");
  const std::string stored = "1 alice bob 20 true";
  ASSERT_EQ(asker.in_one_turn({submit(stored)})[0]->submissions, 1);
  {
    RawDb other(db);  // its write makes the store read the file again
    ASSERT_EQ(other.exec("PRAGMA user_version = 7"), "");
  }
  disk.faults.reads = true;
  const auto answers = asker.in_one_turn({rate(stored), rate("2 alice bob 20 true")});
  disk.faults.reads = false;
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->store_failed);
    EXPECT_FALSE(a->history.submitted);
  }
  EXPECT_EQ(asker.verdict(stored), "genuine");
}

// A checkpoint that fails on a disk that stays bad is tried again each idle second, and
// told once a minute, not each time.
TEST(StoreThread, ACheckpointThatKeepsFailingIsToldOnce) {
  const TempDir dir;
  const Fd log(::memfd_create("log", MFD_CLOEXEC));
  std::optional<LogWriter> writer;
  writer.emplace(log.get(), false);
  FaultyDisk disk;
  {
    Asker asker(dir.file("t.db"));
    ASSERT_EQ(asker.store().error().reason, "");
    ASSERT_EQ(asker.in_one_turn({submit("1 alice bob 20 true")})[0]->submissions, 1);
    disk.faults.writes = true;
    // Three idle periods, and so three checkpoints that fail.
    std::this_thread::sleep_for(3 * store_idle_period + store_idle_period / 2);
    disk.faults.writes = false;
  }
  writer.reset();
  const std::string written = contents(log.get());
  std::size_t told = 0;
  for (std::size_t at = written.find("store checkpoint failed: "); at != std::string::npos;
       at = written.find("store checkpoint failed: ", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1U) << written;
}

}  // namespace
