/*
 * Runs a child program to its end while one poll loop feeds its input and collects its output. The
 * pipes and the file actions are set up before the spawn; afterwards the parent keeps only its own
 * ends, and a descriptor set to -1 marks a stream as finished. The loop runs until all three are
 * finished or the deadline passes, and then the child is reaped, by force if need be. The same
 * deadline covers both phases.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "process.h"

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold a writer of
  // its own input and never see it end. The copies that dup2 makes at 0, 1 and 2 do not carry the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::abort();
  }
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

RunResult run_program(const std::string& path, const RunOptions& options) {
  // A reader that has gone must not end the test process itself.
  (void)::signal(SIGPIPE, SIG_IGN);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_closed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (!options.stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  }
  if (options.stdout_closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  }
  if (options.stderr_closed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  }

  // The child's signal dispositions start from the defaults, whatever the test ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // The flag belongs to the open pipe end, not to the descriptor number, so the child's copy at 0
  // shares it.
  if (options.stdin_nonblocking) {
    ::fcntl(in.read, F_SETFL, O_NONBLOCK);
  }
  // Closed before the spawn, so that even the child's first write finds no reader.
  if (options.stdout_reader_gone || options.stdout_closed || !options.stdout_path.empty()) {
    close_fd(out.read);
  }
  if (options.stderr_reader_gone || options.stderr_closed) {
    close_fd(err.read);
  }

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent still held a write end, reading the output would never reach its end.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  RunResult result;
  if (spawned != 0) {
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    return result;
  }
  // A pipe that is fed becomes non-blocking: a blocking write of a large input could wait for a
  // child that itself waits for its output to be read.
  if (options.stdin_closed || !options.stdin_path.empty()) {
    close_fd(in.write);
  } else {
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  }

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  const auto feed_from = std::chrono::steady_clock::now() + options.input_delay;
  std::size_t fed = 0;
  char buf[65536];
  auto drain = [&buf, &options](int& fd, short revents, std::string& text) {
    // Any event counts, not just POLLIN: a hang-up without data must also reach read, whose 0 then
    // closes the descriptor and lets the loop end.
    if (fd < 0 || revents == 0) {
      return;
    }
    if (options.read_pause.count() > 0) {
      std::this_thread::sleep_for(options.read_pause);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(fd);
    }
  };
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    // Empty input matches at once, so the child then sees its end without waiting for input_delay.
    if (in.write >= 0 && fed == options.input.size()) {
      close_fd(in.write);
      continue;
    }
    const bool feeding = std::chrono::steady_clock::now() >= feed_from;
    // poll skips negative descriptors and leaves their revents at 0, so finished streams and input
    // not yet due need no separate handling.
    pollfd fds[3] = {
        {feeding ? in.write : -1, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast rounds down: with 0.4 ms to go until feeding it gives 0, which would pass for a
    // timeout below. The added millisecond prevents that.
    if (!feeding) {
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                feed_from - std::chrono::steady_clock::now()) +
                                std::chrono::milliseconds(1));
    }
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = ::write(in.write, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) {
        fed += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(in.write);  // the program stopped reading
      }
    }
    // Sampled each round, since the figure is gone once the child has exited; the maximum then
    // ignores the -1.
    result.peak_rss_kib = std::max(result.peak_rss_kib, peak_memory_kib(pid));
    drain(out.read, fds[1].revents, result.out);
    drain(err.read, fds[2].revents, result.err);
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);

  int status = 0;
  // Closed streams do not prove that the child has exited, so it is polled for until the deadline.
  // After a timeout in the loop above it is killed here at once, unless it has already ended.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (result.timed_out || std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(1000);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}
