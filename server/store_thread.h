#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/associated_allocator.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/recycling_allocator.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

/// How many requests each batch held, in bounded memory: a count for each size up to
/// batch_sizes_exact, and one for all sizes above.
inline constexpr std::size_t batch_sizes_exact = 1024;
class BatchSizes {
 public:
  void add(std::size_t requests);
  std::uint64_t batches() const { return batches_; }
  std::uint64_t requests() const { return requests_; }
  /// The size that `percent` % of batches do not exceed (the nearest rank); 0 without
  /// batches. Above batch_sizes_exact it is the largest batch, a bound from above.
  std::size_t percentile(unsigned percent) const;

 private:
  std::array<std::uint64_t, batch_sizes_exact + 2> counts_{};  // the last: all above
  std::uint64_t batches_ = 0;
  std::uint64_t requests_ = 0;
  std::size_t largest_ = 0;
};

/// What the store thread did in its life, told when it ends.
struct StoreFigures {
  std::uint64_t submits = 0;
  /// From taking each batch to posting its answers, the commit's sync included.
  std::chrono::steady_clock::duration at_work{};
  BatchSizes sizes;  // of requests: submits and ratings
};

/// The log line for `f`: "store: B batches, R requests, S submits, W ms at work;
/// requests a batch: mean M.m, 90th percentile P".
std::string store_figures_line(const StoreFigures& f);

class StoreLink;

/// A request on its way to the store thread and back. The loop that pushes it owns it
/// until its link hands it over, the store thread then until it posts the answer back,
/// and the loop again, which calls `end` once: with `answered` to hand `answer` on to
/// the asker, or without when the answer cannot go out (its loop is gone); either way
/// `end` frees the job.
struct StoreJob {
  using End = void (*)(StoreJob* job, bool answered);

  StoreJob(Ask what, std::string line, End then) : ask(what), body(std::move(line)), end(then) {}

  Ask ask;
  std::string body;  // freed on the store thread, before the answer goes out
  Answer answer;
  End end;
  StoreJob* next = nullptr;
  StoreLink* link = nullptr;
};

/// Jobs in the order they were pushed, linked through StoreJob::next.
class StoreJobs {
 public:
  StoreJobs() = default;
  StoreJobs(StoreJobs&& other) noexcept;
  StoreJobs& operator=(StoreJobs&& other) noexcept;
  StoreJobs(const StoreJobs&) = delete;
  StoreJobs& operator=(const StoreJobs&) = delete;
  /// Ends the jobs still held without an answer.
  ~StoreJobs();

  void push_back(StoreJob* job);
  /// Moves every job of `other` to the end of these.
  void splice(StoreJobs& other);
  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return size_; }
  StoreJob* first() const { return first_; }
  /// Takes the first job off, or gives null when there is none.
  StoreJob* pop_front();
  /// Ends each job with its answer, in order, leaving none.
  void answer_all();
  /// Ends each job without an answer, leaving none.
  void drop_all();

 private:
  // Ends each job, with its answer or without, leaving none.
  void end_all(bool answered);

  StoreJob* first_ = nullptr;
  StoreJob* last_ = nullptr;
  std::size_t size_ = 0;
};

/// The one thread that uses the Store, serving event loops through a StoreLink each.
/// Requests are handled in the order they were handed over, in batches: each batch is
/// one transaction, holding every request that waited while the one before was
/// committed, and is answered only once it is committed. A batch is stored whole or not
/// at all: when a submit of it fails, its commit fails or it cannot begin, none of its
/// submits is acknowledged, its ratings are answered from the store as it is after the
/// rollback, and one log line gives SQLite's reason. Before a batch is answered, the
/// store's files are checked to be still at its path; when they are not, what the store
/// holds is saved, nothing more is served, and `lost` is called on `lost_loop`. The
/// thread checkpoints the write-ahead log itself, after batches and when idle. It is
/// named "store", and logs its figures (store_figures_line) when it ends. The loops it
/// answers, and `lost_loop`, must outlive it: it may be posting to them until it ends.
class StoreThread {
 public:
  StoreThread(Store& store, asio::any_io_executor lost_loop, std::function<void()> lost = {});
  /// Handles every request handed over so far, then ends the thread.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

 private:
  friend class StoreLink;

  /// Queues `jobs`, from the loop of their link.
  void hand_over(StoreJobs& jobs);
  void run();
  /// Does all of `batch` in one transaction and commits it, filling in the answers;
  /// false, with the reason in `failure`, when any submit of it or its commit failed,
  /// and then nothing of it is kept, or when the store's files are no longer at its path.
  bool store_batch(const StoreJobs& batch, std::string& failure);
  void handle(StoreJobs& batch);
  /// Posts each link's answers of `batch` to its loop, in one post a link.
  void answer(StoreJobs& batch);
  /// Whether the store's files are gone from its path (then it saves what the store
  /// holds, logs where, and calls `lost_`), or could not be checked.
  bool files_lost(std::string& failure);
  void checkpoint(Store::Through through);
  void warn_held_back(const WalState& wal);

  Store& store_;
  asio::any_io_executor lost_loop_;
  std::function<void()> lost_;
  std::chrono::steady_clock::time_point last_warning_{};
  std::int64_t warned_bytes_ = 0;
  // One that fails every idle second, on a disk that stays bad, is told once a minute.
  ThrottledLine failed_checkpoints_{Level::warning, wal_warning_interval};
  StoreFigures figures_;               // on the store thread only
  std::vector<StoreLink*> answering_;  // the links of the batch under way
  std::mutex mutex_;
  std::condition_variable work_;
  StoreJobs queue_;
  bool stopping_ = false;
  std::thread thread_;
};

/// One event loop's way to the store thread, used on that loop only. What the loop
/// pushes in one turn is handed over together, with one lock and one wake-up, and the
/// answers of a batch come back to it in one post. The store thread uses it until it
/// has posted the answers of every request it took from it: the link must live as long
/// as its loop runs, which is until then, as each request keeps the loop's work.
class StoreLink {
 public:
  StoreLink(StoreThread& thread, asio::any_io_executor loop);
  /// Requests pushed and not yet handed over are dropped unanswered.
  ~StoreLink() = default;
  StoreLink(const StoreLink&) = delete;
  StoreLink& operator=(const StoreLink&) = delete;

  /// Queues `job`; its `end` is called on the loop once its batch is done.
  void push(StoreJob* job);

 private:
  friend class StoreThread;

  void hand_over();

  StoreThread& thread_;
  asio::any_io_executor loop_;
  StoreJobs pushed_;  // on the loop, not yet handed over
  bool handing_over_ = false;
  StoreJobs answers_;  // on the store thread: those of the batch under way
};

namespace store_detail {

/// A request that completes `Handler` with its Answer: allocated once, with the
/// handler's associated allocator (by default one that recycles memory per thread),
/// and ended through StoreJob::end.
template <class Handler>
class AskJob final : public StoreJob {
 public:
  using Allocator = typename std::allocator_traits<asio::associated_allocator_t<
      Handler, asio::recycling_allocator<void>>>::template rebind_alloc<AskJob>;

  static AskJob* make(Ask what, std::string line, Handler handler) {
    Allocator alloc(asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
    AskJob* job = std::allocator_traits<Allocator>::allocate(alloc, 1);
    // Nothing below throws: the handler and the executor only move.
    std::allocator_traits<Allocator>::construct(alloc, job, what, std::move(line),
                                                std::move(handler));
    return job;
  }

  AskJob(Ask what, std::string line, Handler handler)
      : StoreJob(what, std::move(line), &AskJob::finish),
        work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

 private:
  static void finish(StoreJob* base, bool answered) {
    auto* self = static_cast<AskJob*>(base);
    auto work = std::move(self->work_);
    Handler handler = std::move(self->handler_);
    const Answer answer = self->answer;
    Allocator alloc(asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
    std::allocator_traits<Allocator>::destroy(alloc, self);
    std::allocator_traits<Allocator>::deallocate(alloc, self, 1);
    if (answered) {
      asio::dispatch(
          work, [handler = std::move(handler), answer]() mutable { std::move(handler)(answer); });
    }
  }

  // Keeps the handler's executor busy until the answer arrives, so that its event loop
  // does not run out of work meanwhile.
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  Handler handler_;
};

}  // namespace store_detail

/// Asks the store thread, from `link`'s loop, and completes with its Answer on the
/// executor of the caller's completion handler.
template <class Token>
auto async_ask(StoreLink& link, Ask ask, std::string body, Token&& token) {
  return asio::async_initiate<Token, void(Answer)>(
      [&link, ask](auto handler, std::string b) {
        using Job = store_detail::AskJob<decltype(handler)>;
        link.push(Job::make(ask, std::move(b), std::move(handler)));
      },
      token, std::move(body));
}
