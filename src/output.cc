/*
 * Writes text out in full and settles what a failure means for each stream. write_all does the
 * writing for all the others and returns the errors that waiting cannot cure. write_out ends the
 * process on EPIPE, while write_prompt drops every failure. Error lines go through write_out first
 * and fall back to the prompt descriptor.
 */
#include "output.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <initializer_list>

#include "retry.h"

namespace {

// The program ignores SIGPIPE so that sockets and a closed standard error cannot kill
// it; standard output must still end the process, so the signal is put back and sent.
[[noreturn]] void die_by_sigpipe() {
  (void)::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  // A blocked signal would only stay pending after raise, so SIGPIPE is unblocked before it is
  // sent.
  sigaddset(&pipe_only, SIGPIPE);
  (void)::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  (void)::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

}  // namespace

SysError write_all(int fd, std::string_view first, std::string_view second) {
  std::array<iovec, 2> iov{};
  std::size_t count = 0;
  for (std::string_view part : {first, second}) {
    if (!part.empty()) {
      iov[count++] = {const_cast<char*>(part.data()), part.size()};
    }
  }
  iovec* next = iov.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (should_retry(fd, POLLOUT)) {
        continue;
      }
      return {"write", errno};
    }
    auto written = static_cast<std::size_t>(n);
    // Steps over what a short write finished. With parts of 5 and 10 bytes and 8 written, the
    // first is dropped and the second resumes at offset 3 with 7 bytes left.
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

SysError write_out(int fd, std::string_view first, std::string_view second) {
  SysError err = write_all(fd, first, second);
  if (err.code == EPIPE) {
    die_by_sigpipe();
  }
  return err;
}

void print_error_line(Console con, std::string_view line) {
  if (SysError err = write_out(con.errors, line)) {
    write_prompt(con.prompts, line);
    report_lost_output(con, err);
  }
}

void report_lost_output(Console con, SysError err) {
  write_prompt(con.prompts, stream_error_line(stdout_name, err));
}

void write_prompt(int fd, std::string_view text) {
  (void)write_all(fd, text);
}
