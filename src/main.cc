#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include "client.h"
#include "settings.h"

namespace {

// A standard descriptor that the caller left closed would be the number that the next
// socket takes, and error lines or the reply would go into a connection. Each is filled
// with /dev/null opened the wrong way round, so that every use still fails as on a
// closed descriptor: reads of 0 and writes to 1 and 2. Filled in ascending order, each
// open takes the lowest free number, the one just found closed.
void fill_closed_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    }
  }
}

}  // namespace

int main() {
  fill_closed_standard_fds();
  // Sockets and a standard error whose reader has gone must not end the program;
  // standard output still does, by the same signal, where it is written.
  (void)::signal(SIGPIPE, SIG_IGN);
  return client(settings);
}
