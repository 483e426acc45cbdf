#include "store_thread.h"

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

}  // namespace

StoreThread::StoreThread(Store& store, asio::any_io_executor loop, std::function<void()> lost)
    : store_(store), loop_(std::move(loop)), lost_(std::move(lost)), thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StoreLink::push(Ask ask, std::string body, StoreThread::Done done) {
  pushed_.push_back({ask, std::move(body), std::move(done)});
  if (!handing_over_) {
    // Runs after whatever else this turn of the loop pushes.
    handing_over_ = true;
    asio::post(loop_, [this] {
      handing_over_ = false;
      store_.hand_over(pushed_);
    });
  }
}

void StoreThread::hand_over(std::vector<Job>& jobs) {
  {
    std::lock_guard lock(mutex_);
    for (Job& job : jobs) {
      queue_.push_back(std::move(job));
    }
  }
  jobs.clear();
  work_.notify_one();
}

void StoreThread::run() {
  std::vector<Job> batch;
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
        return;
      }
      batch.swap(queue_);
    }
    handle(batch);
    batch.clear();
  }
}

bool StoreThread::store_batch(const std::vector<Job>& batch, std::vector<Answer>& answers,
                              std::string& failure) {
  if (StoreError e = store_.begin()) {
    failure = std::move(e.reason);
    return false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Job& job = batch[i];
    if (job.ask == Ask::history) {
      answers[i] = look_up(store_, job.body, failure);
      continue;
    }
    auto [submitted, error] = store_.submit(job.body, parse_body(job.body));
    if (error) {
      keep_first(failure, std::move(error.reason));
      store_.rollback();
      return false;
    }
    answers[i].submissions = submitted.submissions;
    answers[i].other_fields = submitted.other_fields;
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
    asio::post(loop_, lost_);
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

void StoreThread::handle(std::vector<Job>& batch) {
  std::vector<Answer> answers(batch.size());
  std::string failure;
  const bool stored = store_batch(batch, answers, failure);
  if (!stored) {
    // Nothing of the batch is kept, or its files are gone from the store's path: no
    // submit of it is acknowledged, and a rating that saw one of them looks again.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      answers[i] = batch[i].ask == Ask::submit ? Answer{0, {}, true}
                                               : look_up(store_, batch[i].body, failure);
    }
  }
  const auto failed =
      std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.store_failed; });
  if (failed > 0) {
    log_line(Level::error, "store failed: " + failure + "; " + std::to_string(failed) + " of " +
                               std::to_string(answers.size()) + " requests not served");
  }
  std::vector<std::pair<Done, Answer>> results;
  results.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    results.emplace_back(std::move(batch[i].done), answers[i]);
    // Freed before the answer goes out: the memory budget counts a body only until then.
    std::string().swap(batch[i].body);
  }
  // Each answer goes to the loop that asked, which the Done posts it to.
  for (const auto& [done, answer] : results) {
    done(answer);
  }
  // After the answers, which need not wait for it. Under load the log is written again
  // from its start rather than cut back: a log that grows anew from nothing makes every
  // commit's sync write the file's size too.
  if (stored && store_.wal_frames() >= wal_checkpoint_frames) {
    checkpoint(Store::Through::reuse);
  }
}
