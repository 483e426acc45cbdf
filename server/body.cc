/*
 * Takes a request body apart from both ends towards the middle, then reads the amount word as an
 * integer count of hundredths, with no floating point involved. The fields are views into the
 * caller's text, which must outlive the Body.
 */
#include "body.h"

#include "protocol.h"

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_cents(std::string_view amount) {
  const std::size_t point = amount.find('.');
  const std::string_view whole = amount.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : amount.substr(point + 1);
  // A second point lands in the fraction and fails there: "1.2." leaves "2.", which is not all
  // digits.
  if (whole.empty() || !all_digits(whole) ||
      (point != std::string_view::npos && (fraction.empty() || fraction.size() > 2)) ||
      !all_digits(fraction)) {
    return std::nullopt;
  }
  // Leading zeros add nothing; what is left decides whether the value fits.
  const std::size_t first_significant = whole.find_first_not_of('0');
  const std::string_view significant =
      first_significant == std::string_view::npos ? "" : whole.substr(first_significant);
  // Tested before the sum is built, so the multiplications below cannot overflow.
  if (significant.size() > max_whole_digits) {
    return std::nullopt;
  }
  std::int64_t cents = 0;
  for (char c : significant) {
    cents = cents * 10 + (c - '0');
  }
  // A missing decimal counts as zero: "007.5" gives 7, then 75, then 750.
  for (std::size_t i = 0; i < 2; ++i) {
    cents = cents * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  return cents > 0 ? std::optional(cents) : std::nullopt;
}

Body parse_body(std::string_view text) {
  Body b;
  const std::size_t first = text.find(' ');
  const std::size_t last = text.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    b.id = text.substr(0, first);
    return b;
  }
  b.id = text.substr(0, first);
  b.genuine_word = text.substr(last + 1);
  std::string_view rest = text.substr(first + 1, last - first - 1);
  const std::size_t before_amount = rest.rfind(' ');
  if (before_amount == std::string_view::npos) {
    b.amount = rest;
    return b;
  }
  b.amount = rest.substr(before_amount + 1);
  rest = rest.substr(0, before_amount);
  const std::size_t split = rest.find(' ');
  b.sender = rest.substr(0, split);
  b.receiver = split == std::string_view::npos ? "" : rest.substr(split + 1);
  // In "7 a b c 1.5 true" the middle is "a b c", whose second blank makes this false; genuine and
  // cents are still filled in below.
  b.well_formed =
      split != std::string_view::npos && rest.find(' ', split + 1) == std::string_view::npos;
  if (b.genuine_word == genuine_word || b.genuine_word == fake_word) {
    b.genuine = b.genuine_word == genuine_word;
  }
  b.cents = parse_cents(b.amount);
  return b;
}
