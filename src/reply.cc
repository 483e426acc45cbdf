/*
 * Passes a connection's bytes on chunk by chunk, with reply_part telling how much of each belongs
 * to the reply and whether it ends there.
 */
#include "reply.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "console.h"
#include "wire.h"

SysError relay_reply(int from, int out) {
  std::array<char, std::size_t{64} * 1024> buf;
  std::string_view prefix = reply_prefix;
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    const ReplyPart part = reply_part({buf.data(), static_cast<std::size_t>(n)});
    if (SysError err = write_out(out, prefix, {buf.data(), part.size}); err || part.complete) {
      return err;
    }
    prefix = {};
  }
  // A stream that ended before its first byte still gets the prefix, alone.
  return prefix.empty() ? SysError{} : write_out(out, prefix);
}
