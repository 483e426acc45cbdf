#include "console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "io.h"

namespace {

// The program ignores SIGPIPE so that sockets and a closed standard error cannot kill
// it; standard output must still end the process, so the signal is put back and sent.
[[noreturn]] void die_by_sigpipe() {
  (void)::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  (void)::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  (void)::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

}  // namespace

SysError write_out(int fd, std::string_view first, std::string_view second) {
  SysError err = write_all(fd, first, second);
  if (err.code == EPIPE) {
    die_by_sigpipe();
  }
  return err;
}

void print_error_line(Console con, std::string_view line) {
  if (SysError err = write_out(con.stdout_fd, line)) {
    write_or_drop(con.stderr_fd, line);
    report_lost_output(con, err);
  }
}

void report_lost_output(Console con, SysError err) {
  write_or_drop(con.stderr_fd, stream_error_line(stdout_name, err));
}

void write_or_drop(int fd, std::string_view text) {
  (void)write_all(fd, text);
}
