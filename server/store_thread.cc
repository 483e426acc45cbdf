#include "store_thread.h"

#include "body.h"

StoreThread::StoreThread(Store& store) : store_(store), thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void StoreThread::push(Ask ask, std::string body, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({ask, std::move(body), std::move(done)});
  }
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
    } else {
      answers[i].history = store_.history(job.body, b);
    }
  }
  if (began && !store_.commit()) {
    for (Answer& a : answers) {
      a.submissions = 0;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(answers[i]);
  }
}
