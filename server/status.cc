#include "status.h"

namespace {

// A count as people read it: "1,204".
std::string with_separators(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

}  // namespace

std::string status_line(const Served& last_minute, std::size_t budget_used,
                        std::size_t budget_limit) {
  const std::size_t percent =
      budget_limit == 0 ? 0 : (budget_used * 100 + budget_limit / 2) / budget_limit;
  return with_separators(last_minute.stored) + " stored, " + with_separators(last_minute.rated) +
         " rated, " + with_separators(last_minute.refused) +
         " refused in the last minute; memory budget " + std::to_string(percent) + " % used";
}

Served MinuteWindow::add(const Served& totals) {
  // The oldest sample is a minute old once the ring has gone round; before that it is
  // the start, when every total was 0.
  const Served oldest = ring_[next_];
  ring_[next_] = totals;
  next_ = (next_ + 1) % samples;
  return {totals.stored - oldest.stored, totals.rated - oldest.rated,
          totals.refused - oldest.refused};
}
