#include "budget.h"

std::vector<LineBudget::Id> LineBudget::grow(Id who, std::size_t more) {
  std::vector<Id> out;
  while (used_ + more > limit_ && !by_size_.empty()) {
    const auto [largest_size, largest] = *by_size_.rbegin();
    // `who`'s own line may be the largest once `more` is added to it.
    const auto own = held_.find(who);
    if ((own == held_.end() ? 0 : own->second) + more >= largest_size) {
      release(who);
      out.push_back(who);
      return out;
    }
    release(largest);
    out.push_back(largest);
  }
  if (used_ + more > limit_) {
    // Nothing else held: `who` alone would pass the limit.
    out.push_back(who);
    return out;
  }
  if (more == 0) {
    return out;
  }
  auto [at, fresh] = held_.try_emplace(who, 0);
  if (!fresh) {
    by_size_.erase({at->second, who});
  }
  at->second += more;
  by_size_.insert({at->second, who});
  used_ += more;
  return out;
}

void LineBudget::release(Id who) {
  const auto at = held_.find(who);
  if (at == held_.end()) {
    return;
  }
  by_size_.erase({at->second, who});
  used_ -= at->second;
  held_.erase(at);
}
