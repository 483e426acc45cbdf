#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

/// The memory that all connections together may hold: their unfinished lines, the
/// complete ones waiting for the store, and the replies waiting to be called back.
inline constexpr std::size_t memory_budget = std::size_t{64} << 20;

/// What the budgets of all event loops hold together, for the process's own figures
/// (its high-water mark, the status it shows): counted by each loop, read from any.
class BudgetTotal {
 public:
  void add(std::size_t bytes);
  void remove(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t high_water() const { return high_water_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> high_water_{0};
};

/// One budget for the memory that connections hold, from the first byte of a request
/// line until the connection's work ends, so that what clients send cannot grow the
/// server's memory without bound. Each connection holds a Share of it.
class MemoryBudget {
 public:
  class Share;

  /// `total`, when given, counts what this budget holds beside what others hold.
  explicit MemoryBudget(std::size_t limit, BudgetTotal* total = nullptr)
      : limit_(limit), total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  /// The bytes the shares hold now...
  std::size_t used() const { return used_; }
  /// ...and the most they ever held at once, which never passes limit().
  std::size_t high_water() const { return high_water_; }

 private:
  struct BySizeThenAge {
    bool operator()(const Share* a, const Share* b) const;
  };

  // Whether `more` bytes would fit once every unfinished line but `mine` were dropped.
  bool could_fit(std::size_t mine, std::size_t more) const;
  // Drops unfinished lines, largest first, until `more` bytes fit; false when they do not.
  bool make_room(std::size_t more);
  void drop(Share& victim);
  void add(Share& s, std::size_t bytes);  // `s` holding nothing before
  void remove(Share& s);

  std::size_t limit_;
  BudgetTotal* total_;
  std::size_t used_ = 0;
  std::size_t unfinished_bytes_ = 0;
  std::size_t high_water_ = 0;
  std::uint64_t shares_made_ = 0;
  std::set<Share*, BySizeThenAge> unfinished_;  // the shares the budget may drop
};

/// What one connection holds in a MemoryBudget, given back when the share is destroyed.
/// It holds either an unfinished request line, which the budget may drop to make room
/// for others, or the work of a complete request (its line, a reply), which it never
/// drops.
class MemoryBudget::Share {
 public:
  /// `on_drop` is called when the budget drops this share's unfinished line to make room
  /// for another; it should free the line and wake the connection. The share holds
  /// nothing after that.
  Share(MemoryBudget& budget, std::function<void()> on_drop);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  /// Counts `bytes` for an unfinished line, in place of all this share held; a line only
  /// grows. When that would pass the limit, the largest unfinished lines are dropped,
  /// largest first, until it fits; of lines equally large the later comes first. This
  /// line may be the one to drop: then it is dropped alone and last, without `on_drop`,
  /// and false is returned.
  bool make_room_for_line(std::size_t bytes);

  /// Counts `bytes` for the work of a complete request, in place of all this share held.
  /// Room is made by dropping other connections' unfinished lines, largest first; when
  /// the work under way leaves too little even so, false is returned and the share then
  /// holds nothing.
  bool make_room_for_work(std::size_t bytes);

  /// Whether the budget dropped this share's line.
  bool dropped() const { return dropped_; }
  /// The bytes this share holds.
  std::size_t bytes() const { return bytes_; }

 private:
  friend class MemoryBudget;

  MemoryBudget& budget_;
  std::function<void()> on_drop_;
  std::uint64_t age_;
  std::size_t bytes_ = 0;
  bool unfinished_ = false;  // listed among the budget's unfinished lines
  bool dropped_ = false;
};
