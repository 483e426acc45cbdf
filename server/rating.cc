#include "rating.h"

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
  // Amounts stay below 10^17 hundredths (parse_cents), so the product cannot overflow.
  if (h.sender_count >= min_history && *b.cents > h.sender_mean_cents * far_above_factor) {
    return "suspicious: far above the sender's usual amount";
  }
  return "genuine";
}

std::string reply_line(std::string_view id, std::string_view verdict) {
  std::string line = "transaction ";
  line.append(id).append(": ").append(verdict).append("\n");
  return line;
}
