#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

/// What one event loop has served, counted as its log lines are written; read from any
/// thread by the status line.
struct ServedCounts {
  std::atomic<std::uint64_t> stored{0};   // submits stored and acknowledged
  std::atomic<std::uint64_t> rated{0};    // ratings answered with a verdict
  std::atomic<std::uint64_t> refused{0};  // every other request: dropped or not served

  static void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
};

/// A plain copy of counts, to subtract and to word.
struct Served {
  std::uint64_t stored = 0;
  std::uint64_t rated = 0;
  std::uint64_t refused = 0;
};

/// How often the service manager is told the status.
inline constexpr std::chrono::seconds status_period{2};

/// The status that `systemctl status` shows: what was served over the last minute (or
/// since the start, if that is less), and the share of the memory budget in use, e.g.
/// "1,204 stored, 33 rated, 2 refused in the last minute; memory budget 1 % used".
std::string status_line(const Served& last_minute, std::size_t budget_used,
                        std::size_t budget_limit);

/// The counts over the last minute, from a sample of the running totals taken every
/// status_period.
class MinuteWindow {
 public:
  /// Takes the totals as they are now; tells what they grew by over the minute before.
  Served add(const Served& totals);

 private:
  static constexpr std::size_t samples = 60 / status_period.count();
  std::array<Served, samples> ring_{};  // the totals, one status_period apart
  std::size_t next_ = 0;
};
