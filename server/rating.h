#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "body.h"
#include "log.h"

struct Answer;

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

/// What the call back of a rating sends, and how its log line tells of it.
struct RatingReply {
  std::string line;     // the reply line
  std::string outcome;  // "rated VERDICT", or why it was not rated
  Level level = Level::info;
  bool rated = false;  // the line gives a verdict
};

/// The reply to the rating of `b`, as the store answered `a`: its verdict, or, when the
/// store failed, a line that is none.
RatingReply rating_reply(const Body& b, const Answer& a);

/// The reply to the rating of transaction `id` when the server is at its memory budget.
RatingReply busy_reply(std::string_view id);

/// The reply to the rating of transaction `id` when the server ran out of memory while
/// rating it.
RatingReply out_of_memory_reply(std::string_view id);
