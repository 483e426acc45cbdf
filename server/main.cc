// transaction-server: takes one request line per connection, stores submitted
// transactions and calls the client back with the rating of one.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.h"
#include "net.h"
#include "options.h"
#include "serve.h"
#include "store.h"

namespace {

/// Connections served at once; more wait in the listen queue until one ends.
constexpr int max_connections = 64;

/// Counts the connections being served, so that the accept loop can hold back at the
/// cap and a stop can wait for the last one.
class Inflight {
 public:
  bool wait_below(int cap, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ < cap; });
  }
  void wait_none() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ParsedOptions parsed = parse_options(argc, argv);
  if (!parsed.error.empty()) {
    (void)std::fprintf(stderr, "transaction-server: %s\n%s", parsed.error.c_str(), usage);
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.help) {
    (void)std::fputs(usage, stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken from a descriptor by the accept loop alone; every
  // thread started later inherits the blocked mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  (void)::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  (void)::signal(SIGPIPE, SIG_IGN);
  Fd stop(::signalfd(-1, &stops, SFD_CLOEXEC));

  Store store(opt.db_path);
  if (!store.error().empty()) {
    (void)std::fprintf(stderr, "transaction-server: %s: %s\n",
                       opt.db_path.empty() ? "in-memory store" : opt.db_path.c_str(),
                       store.error().c_str());
    return 1;
  }
  auto [ln, err] = listen_tcp(opt.listen);
  if (err) {
    (void)std::fprintf(stderr, "transaction-server: %s",
                       net_error_line("listen", opt.listen_text, err).c_str());
    return 1;
  }
  log_line("listening on " + opt.listen_text + ", transactions " +
           (opt.db_path.empty() ? "in memory" : "in " + log_safe(opt.db_path, 4096)));

  Inflight inflight;
  for (;;) {
    if (!inflight.wait_below(max_connections, std::chrono::milliseconds(200))) {
      pollfd s{stop.get(), POLLIN, 0};
      if (::poll(&s, 1, 0) > 0) {
        break;
      }
      continue;
    }
    pollfd fds[2] = {{ln.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd conn(::accept4(ln.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn) {
      // Out of descriptors: give connections under way a moment to end rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    inflight.add();
    try {
      std::thread([&store, &inflight, peer, c = std::move(conn)]() mutable {
        serve_connection(std::move(c), peer, store);
        inflight.done();
      }).detach();
    } catch (const std::system_error&) {
      inflight.done();
      log_line(peer_name(peer) + " - - dropped: no thread to serve it");
    }
  }
  ln.reset();
  log_line("stopping: finishing the connections under way");
  inflight.wait_none();
  log_line("stopped");
  return 0;
}
