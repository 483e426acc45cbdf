#include "store_thread.h"

#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "body.h"
#include "log.h"
#include "log_safe.h"

namespace {

// Keeps the first reason a batch failed for, which the later ones follow from.
void keep_first(std::string& failure, std::string error) {
  if (failure.empty()) {
    failure = std::move(error);
  }
}

// A rating's history from the store; a failed lookup gives no history, and its reason
// goes to `failure`.
Answer look_up(Store& store, const std::string& body, std::string& failure) {
  auto [history, error] = store.history(body, parse_body(body));
  if (!error) {
    return Answer{0, history, false};
  }
  keep_first(failure, std::move(error.reason));
  return Answer{0, {}, true};
}

// Names the calling thread, as `top` and ps show it.
void name_this_thread(const char* name) {
  // A name that cannot be set changes nothing but what those tools show.
  (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace

void BatchSizes::add(std::size_t requests) {
  ++counts_[std::min(requests, batch_sizes_exact + 1)];
  ++batches_;
  requests_ += requests;
  largest_ = std::max(largest_, requests);
}

std::size_t BatchSizes::percentile(unsigned percent) const {
  if (batches_ == 0) {
    return 0;
  }
  // The nearest rank: the smallest size that at least `percent` % of batches are within.
  const std::uint64_t rank = (batches_ * percent + 99) / 100;
  std::uint64_t within = 0;
  for (std::size_t size = 0; size <= batch_sizes_exact; ++size) {
    within += counts_[size];
    if (within >= rank) {
      return size;
    }
  }
  return largest_;
}

std::string store_figures_line(const StoreFigures& f) {
  const BatchSizes& sizes = f.sizes;
  // The mean in tenths, rounded half up, without floating point.
  const std::uint64_t tenths =
      sizes.batches() == 0 ? 0 : (sizes.requests() * 20 + sizes.batches()) / (2 * sizes.batches());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.at_work).count();
  return "store: " + std::to_string(sizes.batches()) + " batches, " +
         std::to_string(sizes.requests()) + " requests, " + std::to_string(f.submits) +
         " submits, " + std::to_string(ms) + " ms at work; requests a batch: mean " +
         std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + ", 90th percentile " +
         std::to_string(sizes.percentile(90));
}

StoreJobs::StoreJobs(StoreJobs&& other) noexcept
    : first_(std::exchange(other.first_, nullptr)),
      last_(std::exchange(other.last_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

StoreJobs& StoreJobs::operator=(StoreJobs&& other) noexcept {
  if (this != &other) {
    drop_all();
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

StoreJobs::~StoreJobs() {
  drop_all();
}

void StoreJobs::push_back(StoreJob* job) {
  job->next = nullptr;
  if (last_ == nullptr) {
    first_ = job;
  } else {
    last_->next = job;
  }
  last_ = job;
  ++size_;
}

void StoreJobs::splice(StoreJobs& other) {
  if (other.empty()) {
    return;
  }
  if (last_ == nullptr) {
    first_ = other.first_;
  } else {
    last_->next = other.first_;
  }
  last_ = other.last_;
  size_ += other.size_;
  other.first_ = other.last_ = nullptr;
  other.size_ = 0;
}

StoreJob* StoreJobs::pop_front() {
  StoreJob* job = first_;
  if (job != nullptr) {
    first_ = job->next;
    if (first_ == nullptr) {
      last_ = nullptr;
    }
    --size_;
    job->next = nullptr;
  }
  return job;
}

void StoreJobs::answer_all() {
  end_all(true);
}

void StoreJobs::drop_all() {
  end_all(false);
}

void StoreJobs::end_all(bool answered) {
  StoreJob* job = std::exchange(first_, nullptr);
  last_ = nullptr;
  size_ = 0;
  while (job != nullptr) {
    StoreJob* next = job->next;
    job->end(job, answered);
    job = next;
  }
}

StoreLink::StoreLink(StoreThread& thread, asio::any_io_executor loop)
    : thread_(thread), loop_(std::move(loop)) {}

void StoreLink::push(StoreJob* job) {
  job->link = this;
  pushed_.push_back(job);
  if (!handing_over_) {
    // Runs after whatever else this turn of the loop pushes.
    handing_over_ = true;
    asio::post(loop_, [this] { hand_over(); });
  }
}

void StoreLink::hand_over() {
  handing_over_ = false;
  thread_.hand_over(pushed_);
}

StoreThread::StoreThread(Store& store, asio::any_io_executor lost_loop, std::function<void()> lost)
    : store_(store),
      lost_loop_(std::move(lost_loop)),
      lost_(std::move(lost)),
      thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StoreThread::hand_over(StoreJobs& jobs) {
  {
    std::lock_guard lock(mutex_);
    queue_.splice(jobs);
  }
  work_.notify_one();
}

void StoreThread::run() {
  name_this_thread("store");
  StoreJobs batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!work_.wait_for(lock, store_idle_period,
                          [this] { return !queue_.empty() || stopping_; })) {
        lock.unlock();
        if (store_.wal_frames() > 0) {
          checkpoint(Store::Through::cut_back);
        }
        continue;
      }
      if (queue_.empty()) {
        break;
      }
      batch = std::move(queue_);
    }
    handle(batch);
  }
  log_line(Level::info, store_figures_line(figures_));
}

bool StoreThread::store_batch(const StoreJobs& batch, std::string& failure) {
  if (StoreError e = store_.begin()) {
    failure = std::move(e.reason);
    return false;
  }
  for (StoreJob* job = batch.first(); job != nullptr; job = job->next) {
    if (job->ask == Ask::history) {
      job->answer = look_up(store_, job->body, failure);
      continue;
    }
    auto [submitted, error] = store_.submit(job->body, parse_body(job->body));
    if (error) {
      keep_first(failure, std::move(error.reason));
      store_.rollback();
      return false;
    }
    job->answer.submissions = submitted.submissions;
    job->answer.other_fields = submitted.other_fields;
  }
  if (StoreError error = store_.commit()) {
    keep_first(failure, std::move(error.reason));
    return false;
  }
  return !files_lost(failure);
}

bool StoreThread::files_lost(std::string& failure) {
  const auto [at_path, error] = store_.files_at_path();
  if (error) {
    keep_first(failure, "cannot check the store's files: " + error.reason);
    return true;
  }
  if (at_path == FilesAtPath::ours) {
    return false;
  }
  const std::string path = log_safe(store_.path(), 4096);
  const std::string what = at_path == FilesAtPath::main_replaced
                               ? path + " was removed or replaced"
                               : path + "-wal or " + path + "-shm was removed or replaced";
  const auto [saved_in, not_saved] = store_.save_lost(at_path);
  log_line(Level::error, "store lost: " + what + "; " +
                             (not_saved ? "what it held could not be saved: " + not_saved.reason
                                        : "what it held is saved in " + log_safe(saved_in, 4096)) +
                             "; stopping");
  keep_first(failure, store_.error().reason);
  if (lost_) {
    asio::post(lost_loop_, lost_);
  }
  return true;
}

void StoreThread::checkpoint(Store::Through through) {
  const auto [wal, error] = store_.checkpoint(through);
  if (error) {
    failed_checkpoints_.add("store checkpoint failed: " + error.reason);
    return;
  }
  if (wal.behind > 0 && wal.bytes > wal_size_limit) {
    warn_held_back(wal);
  }
}

void StoreThread::warn_held_back(const WalState& wal) {
  const auto now = std::chrono::steady_clock::now();
  if (warned_bytes_ != 0 && now - last_warning_ < wal_warning_interval &&
      wal.bytes < 2 * warned_bytes_) {
    return;
  }
  last_warning_ = now;
  warned_bytes_ = wal.bytes;
  log_line(Level::warning, "store's write-ahead log holds " + std::to_string(wal.bytes) +
                               " bytes, " + std::to_string(wal.behind) +
                               " frames behind: another connection holds a read transaction");
}

void StoreThread::handle(StoreJobs& batch) {
  const auto started = std::chrono::steady_clock::now();
  std::string failure;
  const bool stored = store_batch(batch, failure);
  std::size_t failed = 0;
  std::size_t submits = 0;
  for (StoreJob* job = batch.first(); job != nullptr; job = job->next) {
    if (!stored) {
      // Nothing of the batch is kept, or its files are gone from the store's path: no
      // submit of it is acknowledged, and a rating that saw one of them looks again.
      job->answer =
          job->ask == Ask::submit ? Answer{0, {}, true} : look_up(store_, job->body, failure);
    }
    failed += job->answer.store_failed ? 1 : 0;
    submits += job->ask == Ask::submit ? 1 : 0;
    // Freed before the answer goes out: the memory budget counts a body only until then.
    std::string().swap(job->body);
  }
  if (failed > 0) {
    log_line(Level::error, "store failed: " + failure + "; " + std::to_string(failed) + " of " +
                               std::to_string(batch.size()) + " requests not served");
  }
  figures_.submits += submits;
  figures_.sizes.add(batch.size());
  answer(batch);
  figures_.at_work += std::chrono::steady_clock::now() - started;
  // After the answers, which need not wait for it. Under load the log is written again
  // from its start rather than cut back: a log that grows anew from nothing makes every
  // commit's sync write the file's size too.
  if (stored && store_.wal_frames() >= wal_checkpoint_frames) {
    checkpoint(Store::Through::reuse);
  }
}

void StoreThread::answer(StoreJobs& batch) {
  while (StoreJob* job = batch.pop_front()) {
    StoreJobs& answers = job->link->answers_;
    if (answers.empty()) {
      answering_.push_back(job->link);
    }
    answers.push_back(job);
  }
  for (StoreLink* link : answering_) {
    asio::post(link->loop_,
               [answers = std::move(link->answers_)]() mutable { answers.answer_all(); });
  }
  answering_.clear();
}
