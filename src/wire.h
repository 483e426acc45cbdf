#pragma once

#include <cstddef>
#include <string_view>

#include "buffer.h"
#include "protocol.h"

// The client's side of the wire: building the request line as the dialogue goes, and
// taking the reply line apart from what follows it.

/// Printed in front of the server's reply line.
inline constexpr std::string_view reply_prefix = "Message from server: ";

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
