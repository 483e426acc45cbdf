#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "rating.h"
#include "store.h"

/// What a request asks of the store: to store a transaction, or what bears on rating it.
enum class Ask { submit, history };

/// The store's answer: for a submit, how many times the transaction has been submitted,
/// more than 0 only once it is committed; for a rating, its history. `store_failed` is
/// set whenever the store could not do what was asked: a submit that is not stored, or
/// a rating whose lookup gave neither a row nor "no row" (its history is then empty).
/// `other_fields` tells of a submit whose identifier the store held with another body:
/// the first is kept, and the submission counted.
struct Answer {
  std::int64_t submissions = 0;
  History history;
  bool store_failed = false;
  bool other_fields = false;
};

/// How long the store thread waits without work before it checkpoints the write-ahead
/// log, so that the log shrinks once a reader lets go even when no submit follows.
inline constexpr std::chrono::milliseconds store_idle_period{1000};
/// The least time between two warnings that the write-ahead log is held back, unless it
/// doubles meanwhile, and between two that a checkpoint failed.
inline constexpr std::chrono::seconds wal_warning_interval{60};

/// The one thread that uses the Store, serving the event loop `loop`. Requests are
/// handled in the order they were pushed, in batches: each batch is one transaction,
/// holding every request that waited while the one before was committed, and is
/// answered only once it is committed. A batch is stored whole or not at all: when a
/// submit of it fails, its commit fails or it cannot begin, none of its submits is
/// acknowledged, its ratings are answered from the store as it is after the rollback,
/// and one log line gives SQLite's reason. Before a batch is answered, the store's files
/// are checked to be still at its path; when they are not, what the store holds is
/// saved, nothing more is served, and `lost` is called on the loop. The thread
/// checkpoints the write-ahead log itself, after batches and when idle.
class StoreThread {
  friend class StoreLink;

 public:
  using Done = std::function<void(Answer)>;

  StoreThread(Store& store, asio::any_io_executor loop, std::function<void()> lost = {});
  /// Handles every request handed over so far, then ends the thread.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  /// Queues `ask` about the transaction `body`; `done` is called on the loop with the
  /// answer, once its batch is committed. Called on the loop only: the requests pushed
  /// in one turn of the loop are handed over together, with one lock and one wake-up,
  /// and the answers of a batch come back together too.
  void push(Ask ask, std::string body, Done done);

 private:
  // A Body's fields are views into the bytes they were taken from, so only the body
  // crosses to this thread, and it is taken apart again here: one more scan of the line,
  // rather than a copy of each field.
  struct Job {
    Ask ask;
    std::string body;
    Done done;
  };

  void hand_over(std::vector<Job>& jobs);
  void run();
  /// Does all of `batch` in one transaction and commits it, filling `answers`; false,
  /// with the reason in `failure`, when any submit of it or its commit failed, and then
  /// nothing of it is kept, or when the store's files are no longer at its path.
  bool store_batch(const std::vector<Job>& batch, std::vector<Answer>& answers,
                   std::string& failure);
  void handle(std::vector<Job>& batch);
  /// Whether the store's files are gone from its path (then it saves what the store
  /// holds, logs where, and calls `lost_`), or could not be checked.
  bool files_lost(std::string& failure);
  void checkpoint(Store::Through through);
  void warn_held_back(const WalState& wal);

  Store& store_;
  asio::any_io_executor loop_;
  std::function<void()> lost_;
  std::chrono::steady_clock::time_point last_warning_{};
  std::int64_t warned_bytes_ = 0;
  // One that fails every idle second, on a disk that stays bad, is told once a minute.
  ThrottledLine failed_checkpoints_{Level::warning, wal_warning_interval};
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

/// One event loop's way to the store thread, used on that loop only: the requests it
/// pushes in one turn of the loop are handed over together.
class StoreLink {
 public:
  StoreLink(StoreThread& store, asio::any_io_executor loop)
      : store_(store), loop_(std::move(loop)) {}

  void push(Ask ask, std::string body, StoreThread::Done done);

 private:
  StoreThread& store_;
  asio::any_io_executor loop_;
  std::vector<StoreThread::Job> pushed_;  // not yet handed over
  bool handing_over_ = false;
};

/// Asks the store thread, from the loop, and completes with its Answer on the executor
/// of the caller's completion handler. That executor is kept busy until the answer
/// arrives, so its event loop does not run out of work meanwhile.
template <class Token>
auto async_ask(StoreLink& store, Ask ask, std::string body, Token&& token) {
  return asio::async_initiate<Token, void(Answer)>(
      [&store, ask, b = std::move(body)](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // std::function wants a copyable callable; the handler moves only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        store.push(ask, std::move(b), [shared, work](Answer a) {
          asio::dispatch(work, [shared, a]() mutable { std::move (*shared)(a); });
        });
      },
      token);
}
