/*
 * Each at() starts a timer wait under a new generation; later() moves only the due time, so a wait
 * that ends early starts another from fired().
 */
#include "deadline.h"

std::shared_ptr<Deadline> Deadline::make(const asio::any_io_executor& ex,
                                         std::function<void()> on_expiry) {
  return std::make_shared<Deadline>(ex, std::move(on_expiry));
}

void Deadline::at(Clock::time_point due) {
  due_ = due;
  expired_ = false;
  wait();
}

void Deadline::wait() {
  // A cancelled wait whose handler is already queued still arrives without an error; its older
  // number stops it.
  ++generation_;
  timer_.expires_at(due_);
  timer_.async_wait([self = weak_from_this(), generation = generation_](std::error_code ec) {
    if (ec) {
      return;
    }
    const std::shared_ptr<Deadline> d = self.lock();
    if (d && d->generation_ == generation) {
      d->fired();
    }
  });
}

void Deadline::fired() {
  if (Clock::now() < due_) {
    wait();  // moved later meanwhile
    return;
  }
  expired_ = true;
  on_expiry_();
}
