#include "rating.h"

#include "protocol.h"
#include "store_thread.h"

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

RatingReply rating_reply(const Body& b, const Answer& a) {
  if (a.store_failed) {
    return {reply_line(b.id, "not rated: the store failed"), "not rated: store failed",
            Level::error};
  }
  const std::string_view verdict = rate_transaction(b, a.history);
  return {reply_line(b.id, verdict), "rated " + std::string(verdict), Level::info, true};
}

RatingReply busy_reply(std::string_view id) {
  return {reply_line(id, "not rated: the server is busy"),
          "not rated: the server is at its memory budget", Level::warning};
}

RatingReply out_of_memory_reply(std::string_view id) {
  return {reply_line(id, "not rated: the server is out of memory"), "not rated: out of memory",
          Level::error};
}
