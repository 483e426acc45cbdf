#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "body.h"

/// An exact sum of amounts in hundredths: 128 bits hold 2^63 amounts of max_cents each.
__extension__ using SumOfCents = unsigned __int128;

/// What the store knows that bears on rating one transaction.
struct History {
  bool submitted = false;          // its identifier was submitted
  bool same_as_submitted = false;  // with this very body
  /// The sender's other submitted transactions that have an amount (the one rated left
  /// out): how many, and the exact sum of their amounts in hundredths.
  std::int64_t sender_amounts = 0;
  SumOfCents sender_sum = 0;
};

/// A sender's history counts once it holds this many amounts...
inline constexpr std::int64_t min_history = 3;
/// ...and an amount more than this many times their mean is far above the usual.
inline constexpr std::int64_t far_above_factor = 10;

/// Rates the transaction `b` against `h`, in plain words. The first rule that applies
/// gives the verdict:
///   1. not well formed, or a genuineness word other than true/false: "malformed, cannot rate"
///   2. declared fake:                          "fake, as declared"
///   3. the amount is not a positive number:    "suspicious: the amount is not a positive number"
///   4. never submitted:                        "unknown: never submitted"
///   5. not the body that was submitted:        "suspicious: differs from the submitted
///   transaction"
///   6. at least min_history other amounts, and amount × their count > far_above_factor ×
///      their sum, exactly:                     "suspicious: far above the sender's usual amount"
///   7. otherwise:                              "genuine"
std::string_view rate_transaction(const Body& b, const History& h);
