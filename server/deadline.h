#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

/// A time limit beside some asynchronous work: when its due time passes, it calls
/// `on_expiry` (which cancels the work) once. Owned by the work alone, through the
/// shared pointer that make() gives; its timer holds only a weak one, so once the work
/// is gone a late timer does nothing.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Deadline> make(const asio::any_io_executor& ex,
                                        std::function<void()> on_expiry);

  /// Sets the due time, earlier or later, and clears expired().
  void at(Clock::time_point due);
  /// Moves the due time to `due`, no earlier than the one set, without touching the
  /// timer: cheap enough for every piece of a read.
  void later(Clock::time_point due) { due_ = due; }
  /// Whether the due time passed since the last at().
  bool expired() const { return expired_; }

  Deadline(const asio::any_io_executor& ex, std::function<void()> on_expiry)
      : timer_(ex), on_expiry_(std::move(on_expiry)) {}

 private:
  void wait();
  void fired();

  asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  Clock::time_point due_{};
  unsigned generation_ = 0;  // a timer wait of an earlier generation is stale
  bool expired_ = false;
};
