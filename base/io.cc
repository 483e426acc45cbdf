/*
 * Writes two pieces of text in full through writev, and decides after a failed call whether it can
 * be repeated.
 */
#include "io.h"

#include <errno.h>
#include <poll.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <initializer_list>

bool wait_to_retry(int fd, short events) {
  if (errno == EINTR) {
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The result of poll is not needed: if fd has failed instead, the repeated call reports it.
    pollfd want{fd, events, 0};
    (void)::poll(&want, 1, -1);
    return true;
  }
  return false;
}

SysError write_all(int fd, std::string_view first, std::string_view second) {
  std::array<iovec, 2> iov{};
  std::size_t count = 0;
  // Empty parts are left out, so two empty ones end without a system call.
  for (std::string_view part : {first, second}) {
    if (!part.empty()) {
      iov[count++] = {const_cast<char*>(part.data()), part.size()};
    }
  }
  iovec* next = iov.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (wait_to_retry(fd, POLLOUT)) {
        continue;
      }
      return {"write", errno};
    }
    auto written = static_cast<std::size_t>(n);
    // Steps over finished parts: with parts of 3 and 5 bytes and 4 written, the first is dropped
    // and the second resumes at offset 1 with 4 left.
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}
