#pragma once

#include <errno.h>
#include <poll.h>

/// For a read or write on `fd` that just failed: whether to try it again. An
/// interrupted call is; so is one on a descriptor that another program left
/// non-blocking, once it is ready for `events`, as a blocking call would have waited.
inline bool should_retry(int fd, short events) {
  if (errno == EINTR) {
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    pollfd want{fd, events, 0};
    (void)::poll(&want, 1, -1);
    return true;
  }
  return false;
}
