#include "store_thread.h"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "body.h"
#include "log.h"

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
  if (error.empty()) {
    return Answer{0, history, false};
  }
  keep_first(failure, std::move(error));
  return Answer{0, {}, true};
}

}  // namespace

StoreThread::StoreThread(Store& store, asio::any_io_executor loop)
    : store_(store), loop_(std::move(loop)), thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StoreThread::push(Ask ask, std::string body, Done done) {
  pushed_.push_back({ask, std::move(body), std::move(done)});
  if (!handing_over_) {
    // Runs after whatever else this turn of the loop pushes.
    handing_over_ = true;
    asio::post(loop_, [this] { hand_over(); });
  }
}

void StoreThread::hand_over() {
  handing_over_ = false;
  {
    std::lock_guard lock(mutex_);
    for (Job& job : pushed_) {
      queue_.push_back(std::move(job));
    }
  }
  pushed_.clear();
  work_.notify_one();
}

void StoreThread::run() {
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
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
  failure = store_.begin();
  if (!failure.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Job& job = batch[i];
    if (job.ask == Ask::history) {
      answers[i] = look_up(store_, job.body, failure);
      continue;
    }
    auto [submissions, error] = store_.submit(job.body, parse_body(job.body));
    if (!error.empty()) {
      keep_first(failure, std::move(error));
      store_.rollback();
      return false;
    }
    answers[i].submissions = submissions;
  }
  if (std::string error = store_.commit(); !error.empty()) {
    keep_first(failure, std::move(error));
    return false;
  }
  return true;
}

void StoreThread::handle(std::vector<Job>& batch) {
  std::vector<Answer> answers(batch.size());
  std::string failure;
  if (!store_batch(batch, answers, failure)) {
    // Nothing of the batch is kept, so no submit of it is acknowledged, and a rating
    // that saw one of them looks again.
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
  asio::post(loop_, [results = std::move(results)] {
    for (const auto& [done, answer] : results) {
      done(answer);
    }
  });
}
