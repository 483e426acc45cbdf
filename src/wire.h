#pragma once

#include <cstddef>
#include <string_view>

#include "buffer.h"

// The texts that pass between this client and the transaction server. A request line is
// a kind letter, the body (identifier, sender, receiver, amount and genuineness word,
// joined by single blanks, each as typed) and a line feed; the reply is one line.

inline constexpr char submit_kind = 'M';
inline constexpr char rate_kind = 'N';

/// Printed in front of the server's reply line.
inline constexpr std::string_view reply_prefix = "Message from server: ";

/// The body's last field states that the transaction is genuine: "true" when it is not fake.
constexpr std::string_view genuineness_word(bool fake) {
  return fake ? "false" : "true";
}

/// Starts a request line in `line` (empty): a slot for the kind letter, which is known only
/// after the body; the body is then appended.
void start_request(Buffer& line);

/// Puts `kind` into its slot and ends the line with a line feed.
void finish_request(Buffer& line, char kind);

/// How much of `chunk`, the next bytes of a reply, belongs to the reply line: through the
/// first line feed, or all of it. `complete` tells whether that line feed was found.
struct ReplyPart {
  std::size_t size;
  bool complete;
};
ReplyPart reply_part(std::string_view chunk);
