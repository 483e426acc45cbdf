#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// A request body taken apart. The client joins its five fields with single blanks and
/// escapes nothing, so a field with blanks of its own makes the split ambiguous: the
/// identifier is the first word, the genuineness word the last and the amount the one
/// before it; sender and receiver are what is left, split at its one blank. When what
/// is left holds no blank or more than one, the body is not well formed; the sender
/// is then the text before its first blank and the receiver the rest.
struct Body {
  std::string_view id;
  std::string_view sender;
  std::string_view receiver;
  std::string_view amount;
  std::string_view genuine_word;
  bool well_formed = false;
  /// "true" or "false" as the genuineness word says; nothing for any other word.
  std::optional<bool> genuine;
  /// The amount in hundredths, when it is a positive decimal with at most two places
  /// and within max_cents.
  std::optional<std::int64_t> cents;
};

/// Digits an amount may have before its point, leading zeros not counted...
inline constexpr std::size_t max_whole_digits = 16;
/// ...so that the largest amount, 9999999999999999.99, is this many hundredths and any
/// amount fits 64 bits.
inline constexpr std::int64_t max_cents = 999'999'999'999'999'999;

/// Takes `text` apart; never fails, a body too short to split gives empty fields.
Body parse_body(std::string_view text);

/// `amount` in hundredths when it reads as a positive decimal such as "25", "0.5",
/// "1200.75" or "007" (digits, then at most two after a point) of at most
/// max_whole_digits significant digits before the point; nothing otherwise.
std::optional<std::int64_t> parse_cents(std::string_view amount);
