#include "rating.h"

namespace {

// Rule 6 without a mean, so that nothing is rounded: amount × count > factor × sum. The
// amount is below 2^60 and the count below 2^63, so the product stays below 2^123; a sum
// so large that ten times it would not fit in 128 bits is above any such product.
bool far_above(std::int64_t cents, const History& h) {
  if (h.sender_amounts < min_history) {
    return false;
  }
  constexpr auto factor = static_cast<SumOfCents>(far_above_factor);
  if (h.sender_sum > ~SumOfCents{0} / factor) {
    return false;
  }
  return static_cast<SumOfCents>(cents) * static_cast<SumOfCents>(h.sender_amounts) >
         factor * h.sender_sum;
}

}  // namespace

std::string_view rate_transaction(const Body& b, const History& h) {
  if (!b.well_formed || !b.genuine) {
    return "malformed, cannot rate";
  }
  if (!*b.genuine) {
    return "fake, as declared";
  }
  if (!b.cents) {
    return "suspicious: the amount is not a positive number";
  }
  if (!h.submitted) {
    return "unknown: never submitted";
  }
  if (!h.same_as_submitted) {
    return "suspicious: differs from the submitted transaction";
  }
  if (far_above(*b.cents, h)) {
    return "suspicious: far above the sender's usual amount";
  }
  return "genuine";
}
