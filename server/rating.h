#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "body.h"

/// What the store knows that bears on rating one transaction.
struct History {
  bool submitted = false;          // its identifier was submitted
  bool same_as_submitted = false;  // with this very body
  /// The sender's other submitted transactions that have an amount, and their mean.
  std::int64_t sender_count = 0;
  std::int64_t sender_mean_cents = 0;
};

/// A sender's history counts once it holds this many transactions...
inline constexpr std::int64_t min_history = 3;
/// ...and an amount this many times its mean is far above the usual.
inline constexpr std::int64_t far_above_factor = 10;

/// Rates the transaction `b` against `h`, in plain words. The first rule that applies
/// gives the verdict:
///   1. not well formed, or a genuineness word other than true/false: "malformed, cannot rate"
///   2. declared fake:                          "fake, as declared"
///   3. the amount is not a positive number:    "suspicious: the amount is not a positive number"
///   4. never submitted:                        "unknown: never submitted"
///   5. not the body that was submitted:        "suspicious: differs from the submitted
///   transaction"
///   6. at least min_history earlier amounts and more than far_above_factor times their mean:
///                                              "suspicious: far above the sender's usual amount"
///   7. otherwise:                              "genuine"
std::string_view rate_transaction(const Body& b, const History& h);

/// The reply line: "transaction ID: VERDICT" and a line feed.
std::string reply_line(std::string_view id, std::string_view verdict);
