#include "budget.h"

#include <algorithm>
#include <utility>

void BudgetTotal::add(std::size_t bytes) {
  const std::size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t high = high_water_.load(std::memory_order_relaxed);
  while (now > high && !high_water_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

bool MemoryBudget::BySizeThenAge::operator()(const Share* a, const Share* b) const {
  return std::pair(a->bytes_, a->age_) < std::pair(b->bytes_, b->age_);
}

// With limit 100, used 90, unfinished 50 and mine 10, asking 20 more gives 90 - 40 + 20 = 70,
// which fits.
bool MemoryBudget::could_fit(std::size_t mine, std::size_t more) const {
  return used_ - (unfinished_bytes_ - mine) + more <= limit_;
}

bool MemoryBudget::make_room(std::size_t more) {
  while (used_ + more > limit_ && !unfinished_.empty()) {
    drop(**unfinished_.rbegin());
  }
  return used_ + more <= limit_;
}

void MemoryBudget::drop(Share& victim) {
  // The totals are settled before the callback runs, and the destructor's later remove then
  // subtracts zero.
  remove(victim);
  victim.dropped_ = true;
  victim.on_drop_();
}

void MemoryBudget::add(Share& s, std::size_t bytes) {
  s.bytes_ = bytes;
  used_ += bytes;
  high_water_ = std::max(high_water_, used_);
  if (total_ != nullptr) {
    total_->add(bytes);
  }
  if (s.unfinished_) {
    unfinished_bytes_ += bytes;
    unfinished_.insert(&s);
  }
}

void MemoryBudget::remove(Share& s) {
  if (s.unfinished_) {
    unfinished_.erase(&s);
    unfinished_bytes_ -= s.bytes_;
  }
  used_ -= s.bytes_;
  if (total_ != nullptr) {
    total_->remove(s.bytes_);
  }
  s.bytes_ = 0;
  s.unfinished_ = false;
}

MemoryBudget::Share::Share(MemoryBudget& budget, std::function<void()> on_drop)
    : budget_(budget), on_drop_(std::move(on_drop)), age_(budget.shares_made_++) {}

MemoryBudget::Share::~Share() {
  budget_.remove(*this);
}

bool MemoryBudget::Share::make_room_for_line(std::size_t bytes) {
  MemoryBudget& b = budget_;
  if (dropped_) {
    return false;
  }
  const std::size_t mine = std::max(bytes, bytes_);
  const bool fits = b.could_fit(unfinished_ ? bytes_ : 0, mine - bytes_);
  // The list of unfinished lines is ordered by size: out of it while that changes.
  b.remove(*this);
  if (fits) {
    while (b.used_ + mine > b.limit_ && !b.unfinished_.empty()) {
      Share& largest = **b.unfinished_.rbegin();
      if (mine >= largest.bytes_) {
        break;
      }
      b.drop(largest);
    }
  }
  if (b.used_ + mine > b.limit_) {
    dropped_ = true;
    return false;
  }
  unfinished_ = true;
  b.add(*this, mine);
  return true;
}

bool MemoryBudget::Share::make_room_for_work(std::size_t bytes) {
  MemoryBudget& b = budget_;
  if (dropped_) {
    return false;
  }
  // Worked out before remove zeroes bytes_; the first test also keeps the unsigned difference from
  // wrapping when the share shrinks.
  const bool fits = bytes <= bytes_ || b.could_fit(unfinished_ ? bytes_ : 0, bytes - bytes_);
  b.remove(*this);
  // Checked first, so that no line is dropped in vain.
  if (!fits || !b.make_room(bytes)) {
    return false;
  }
  // As remove cleared unfinished_, add leaves the share out of the set, where no drop can reach
  // it.
  b.add(*this, bytes);
  return true;
}
