/*
 * Runs a program as a child process and lets a test read its output, wait for a text and stop it.
 * The constructor builds the argument and environment arrays and spawns the child with its streams
 * redirected; the readers fetch the files afresh on each call, so they work while the child runs
 * and after it has ended. stop() reaps the child and sets pid_ to -1, which keeps the destructor
 * from signalling a process number that may have been reused.
 */
#include "background.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

namespace {

// This process's environment with `extra` laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    const std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      // The comparison takes in the "=", so a longer name does not count as a match: for PATH, an
      // extra "PATH_X=1" gives "PATH_" against "PATH=", and PATH is kept.
      replaced = replaced || x.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    }
    if (!replaced) {
      out.emplace_back(var);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

Background::Background(const std::string& path, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, Fd err)
    : out_(empty_file()), err_(std::move(err)) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> vars = environment_with(env);
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  // envp points into the strings of vars, so vars must not change or go away before the spawn.
  for (std::string& v : vars) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies open across exec, even where the original descriptor is close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, out_.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec; an empty mask and a default SIGPIPE
  // make the child independent of this process's settings.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Background::log() const {
  return contents(err_.get());
}

std::string Background::output() const {
  return contents(out_.get());
}

bool Background::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The log is read before the clock, so a text already there is found even with a zero limit.
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Background::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return -1;
  }
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // An exit with 3 gives 3; a death by SIGTERM gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_of(std::string_view log, std::string_view text) {
  std::size_t count = 0;
  // The search resumes after the whole match, so overlaps are not counted: "aa" occurs once in
  // "aaa".
  for (std::size_t at = log.find(text); at != std::string_view::npos;
       at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}
