#include "store_thread.h"

#include <asio/post.hpp>
#include <utility>

#include "body.h"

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

void StoreThread::handle(std::vector<Job>& batch) {
  std::vector<Answer> answers(batch.size());
  const bool began = store_.begin();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Job& job = batch[i];
    const Body b = parse_body(job.body);
    if (job.ask == Ask::submit) {
      answers[i].submissions = began ? store_.submit(job.body, b) : 0;
      answers[i].store_failed = answers[i].submissions == 0;
    } else {
      answers[i].history = store_.history(job.body, b);
    }
  }
  if (began && !store_.commit()) {
    for (Answer& a : answers) {
      if (a.submissions > 0) {
        a.submissions = 0;
        a.store_failed = true;
      }
    }
  }
  std::vector<std::pair<Done, Answer>> results;
  results.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    results.emplace_back(std::move(batch[i].done), answers[i]);
  }
  asio::post(loop_, [results = std::move(results)] {
    for (const auto& [done, answer] : results) {
      done(answer);
    }
  });
}
