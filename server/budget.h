#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

/// One budget for the bytes that unfinished request lines hold across all connections,
/// so that what clients send cannot grow the server's memory without bound. Each holder
/// is a connection, named by an identifier of the caller's choice.
class LineBudget {
 public:
  using Id = std::uint64_t;

  explicit LineBudget(std::size_t limit) : limit_(limit) {}

  /// Counts `more` bytes for `who`. When that would pass the limit, the holders of the
  /// largest lines are taken out of the budget, largest first, until it fits; `who` may
  /// be one of them, and is then the last. Returns the holders taken out, for the
  /// caller to drop; `more` is counted only when `who` is not among them.
  std::vector<Id> grow(Id who, std::size_t more);

  /// Takes `who` out of the budget, with all it holds.
  void release(Id who);

  std::size_t used() const { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::unordered_map<Id, std::size_t> held_;
  std::set<std::pair<std::size_t, Id>> by_size_;
};
