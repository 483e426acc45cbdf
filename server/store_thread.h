#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rating.h"
#include "store.h"

/// What a request asks of the store: to store a transaction, or what bears on rating it.
enum class Ask { submit, history };

/// The store's answer: for a submit, how many times the transaction has been submitted,
/// more than 0 only once it is committed; for a rating, its history. `store_failed` is
/// set whenever the store could not do what was asked: a submit that is not stored, or
/// a rating whose lookup gave neither a row nor "no row" (its history is then empty).
struct Answer {
  std::int64_t submissions = 0;
  History history;
  bool store_failed = false;
};

/// The one thread that uses the Store, serving the event loop `loop`. Requests are
/// handled in the order they were pushed, in batches: each batch is one transaction,
/// holding every request that waited while the one before was committed, and is
/// answered only once it is committed. A batch is stored whole or not at all: when a
/// submit of it fails, its commit fails or it cannot begin, none of its submits is
/// acknowledged, its ratings are answered from the store as it is after the rollback,
/// and one log line gives SQLite's reason.
class StoreThread {
 public:
  using Done = std::function<void(Answer)>;

  StoreThread(Store& store, asio::any_io_executor loop);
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
  struct Job {
    Ask ask;
    std::string body;
    Done done;
  };

  void hand_over();
  void run();
  /// Does all of `batch` in one transaction and commits it, filling `answers`; false,
  /// with SQLite's reason in `failure`, when any submit of it or its commit failed, and
  /// then nothing of it is kept.
  bool store_batch(const std::vector<Job>& batch, std::vector<Answer>& answers,
                   std::string& failure);
  void handle(std::vector<Job>& batch);

  Store& store_;
  asio::any_io_executor loop_;
  std::vector<Job> pushed_;  // on the loop, not yet handed over
  bool handing_over_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

/// Asks the store thread, from the loop, and completes with its Answer on the executor
/// of the caller's completion handler. That executor is kept busy until the answer
/// arrives, so its event loop does not run out of work meanwhile.
template <class Token>
auto async_ask(StoreThread& store, Ask ask, std::string body, Token&& token) {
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
