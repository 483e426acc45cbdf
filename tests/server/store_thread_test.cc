// The store thread: the order of requests, and what a batch answers when the store
// fails under it.
#include "store_thread.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The figures line, from batch sizes made up for each case.
TEST(StoreFigures, TheLineGivesTheMeanAndThe90thPercentileOfBatchSizes) {
  struct Case {
    const char* sizes_are;
    std::vector<std::pair<std::size_t, int>> sizes;  // a size, and how many batches of it
    std::chrono::nanoseconds at_work;
    const char* requests_a_batch;  // as the line ends
  };
  const auto ns = [](long long n) { return std::chrono::nanoseconds(n); };
  const Case cases[] = {
      {"none", {}, ns(0), "mean 0.0, 90th percentile 0"},
      {"all the same", {{1, 10}}, ns(2'999'999), "mean 1.0, 90th percentile 1"},
      {"one to ten",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}},
       ns(0),
       "mean 5.5, 90th percentile 9"},
      {"one in ten large", {{1, 9}, {100, 1}}, ns(0), "mean 10.9, 90th percentile 1"},
      {"two in ten large", {{1, 8}, {100, 2}}, ns(0), "mean 20.8, 90th percentile 100"},
      {"a mean rounded up", {{1, 1}, {2, 2}}, ns(0), "mean 1.7, 90th percentile 2"},
      {"a mean rounded down", {{1, 2}, {2, 1}}, ns(0), "mean 1.3, 90th percentile 2"},
      {"a mean half way", {{1, 19}, {2, 1}}, ns(0), "mean 1.1, 90th percentile 1"},
      {"the largest counted exactly",
       {{batch_sizes_exact, 1}},
       ns(0),
       "mean 1024.0, 90th percentile 1024"},
      {"above those counted exactly",
       {{1, 1}, {5000, 9}, {2000, 1}},
       ns(0),
       "mean 4272.8, 90th percentile 5000"},
  };
  for (const Case& c : cases) {
    StoreFigures f;
    std::uint64_t requests = 0;
    std::uint64_t batches = 0;
    for (const auto& [size, times] : c.sizes) {
      for (int i = 0; i < times; ++i) {
        f.sizes.add(size);
        requests += size;
        ++batches;
      }
    }
    f.submits = requests / 2;
    f.at_work = c.at_work;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.at_work).count();
    EXPECT_EQ(store_figures_line(f),
              "store: " + std::to_string(batches) + " batches, " + std::to_string(requests) +
                  " requests, " + std::to_string(requests / 2) + " submits, " + std::to_string(ms) +
                  " ms at work; requests a batch: " + c.requests_a_batch)
        << c.sizes_are;
  }
}

// The store thread is named, and tells its figures as it ends, after all else it logs.
TEST(StoreThread, IsNamedAndEndsWithItsFigures) {
  const Fd log(::memfd_create("log", MFD_CLOEXEC));
  std::optional<LogWriter> writer;
  writer.emplace(log.get(), false);
  {
    Asker asker("");
    const auto first =
        asker.in_one_turn({submit("1 alice bob 20 true"), submit("2 alice bob 20 true"),
                           rate("1 alice bob 20 true")});
    const auto second = asker.in_one_turn({submit("1 alice bob 20 true")});
    ASSERT_TRUE(first[0] && first[1] && first[2] && second[0]);
    EXPECT_EQ(second[0]->submissions, 2);
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "store"), 1) << testing::PrintToString(names);
  }
  writer.reset();
  // The last line, but for the time before it and the milliseconds in it.
  const std::string written = contents(log.get());
  const std::string head = "store: 2 batches, 4 requests, 3 submits, ";
  const std::string tail = " ms at work; requests a batch: mean 2.0, 90th percentile 3\n";
  const std::size_t at = written.rfind(head);
  ASSERT_NE(at, std::string::npos) << written;
  ASSERT_TRUE(written.ends_with(tail)) << written;
  const std::string ms =
      written.substr(at + head.size(), written.size() - tail.size() - at - head.size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << written;
}

// Three event loops, each on a thread of its own, share the store thread: each gets
// its own answers, on its own thread, in the order it asked, and the submits of the
// same transaction from all three are counted once each.
TEST(StoreThread, ServesSeveralLoopsEachOnItsOwnThread) {
  constexpr std::size_t loops = 3;
  Store store("");
  ASSERT_EQ(store.error().reason, "");
  // The loops outlive the store thread, which may be posting to them until it ends.
  asio::io_context lost;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < loops; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  StoreThread thread(store, lost.get_executor());
  std::vector<std::unique_ptr<StoreLink>> links;
  for (std::size_t i = 0; i < loops; ++i) {
    links.push_back(std::make_unique<StoreLink>(thread, contexts[i]->get_executor()));
  }
  struct Got {
    std::vector<Answer> answers;
    std::vector<std::thread::id> on;
  };
  std::vector<Got> got(loops);
  const std::string shared = "7 carol bob 5 true";
  for (std::size_t i = 0; i < loops; ++i) {
    asio::post(*contexts[i], [&, i] {
      const std::string own = std::to_string(100 + i) + " alice bob 20 true";
      for (const auto& [ask, body] : {std::pair{Ask::submit, own}, std::pair{Ask::history, own},
                                      std::pair{Ask::submit, shared}}) {
        async_ask(*links[i], ask, body, asio::bind_executor(*contexts[i], [&got, i](Answer a) {
          got[i].answers.push_back(a);
          got[i].on.push_back(std::this_thread::get_id());
        }));
      }
    });
  }
  std::vector<std::thread::id> ids(loops);
  {
    std::vector<std::jthread> runners;
    for (std::size_t i = 0; i < loops; ++i) {
      runners.emplace_back([&, i] {
        ids[i] = std::this_thread::get_id();
        contexts[i]->run_for(std::chrono::seconds(20));
      });
    }
  }
  std::vector<std::int64_t> counts;
  for (std::size_t i = 0; i < loops; ++i) {
    ASSERT_EQ(got[i].answers.size(), 3U) << i;
    EXPECT_EQ(got[i].on, std::vector<std::thread::id>(3, ids[i])) << i;
    EXPECT_EQ(got[i].answers[0].submissions, 1) << i;
    EXPECT_TRUE(got[i].answers[1].history.same_as_submitted) << i;
    counts.push_back(got[i].answers[2].submissions);
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
