// transaction-server: takes one request line per connection, stores submitted
// transactions and calls the client back with the rating of one.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "log.h"
#include "log_safe.h"
#include "net.h"
#include "notify.h"
#include "options.h"
#include "serve.h"
#include "status.h"
#include "status_report.h"
#include "store.h"
#include "store_thread.h"

namespace {

// Every open connection is a descriptor: allow as many as the system lets this process.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Hands the listener made by listen_tcp to `acceptor`.
void assign_listener(asio::ip::tcp::acceptor& acceptor, Fd ln, std::error_code& ec) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  (void)::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&at), &len);
  (void)acceptor.assign(at.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                        ln.get(), ec);
  if (!ec) {
    (void)ln.release();
  }
}

// The exit status after the store's files were removed or replaced under the server.
constexpr int store_lost_status = 3;

// What the start found in the store, at warning: a store made afresh may be one whose
// files were lost, and rows without an identifier are never served.
void log_store_start(const Opened& opened, const std::string& path) {
  if (opened.created) {
    log_line(Level::warning, "created a new, empty store at " + log_safe(path, 4096));
  }
  if (opened.rows_without_id > 0) {
    log_line(Level::warning, "the store holds " + std::to_string(opened.rows_without_id) +
                                 " transactions without an identifier; no rating or submit "
                                 "reaches them, and they are left as they are");
  }
}

// The CPUs this process may run on, as its affinity mask (taskset, CPUAffinity=) allows;
// 0 when that cannot be told.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 0;
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// One event loop: its context, which runs on a thread of its own (the first on the main
// thread), its acceptor on the shared listening socket, and its connections' Service.
// Each loop accepts for itself, so that a loop busy with its connections leaves the next
// ones to the others.
struct EventLoop {
  EventLoop(asio::io_context& context, StoreThread& store, std::size_t budget_limit,
            BudgetTotal& total)
      : ioc(context),
        acceptor(context),
        service(store, context.get_executor(), budget_limit, total) {}

  asio::io_context& ioc;
  asio::ip::tcp::acceptor acceptor;
  Service service;
};

// The threads of every loop but the first, which runs on the main thread.
class LoopThreads {
 public:
  explicit LoopThreads(const std::vector<std::unique_ptr<asio::io_context>>& contexts)
      : contexts_(contexts) {}
  // On the way out of a failure, the loops are stopped where they are.
  ~LoopThreads() {
    if (!threads_.empty()) {
      waiting_.clear();
      for (const auto& ioc : contexts_) {
        ioc->stop();
      }
      join();
    }
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  /// Starts the threads, each named "netN" and waiting for work; the reason when one
  /// could not be started, and then none runs.
  std::string start() {
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      asio::io_context& ioc = *contexts_[i];
      try {
        waiting_.push_back(asio::make_work_guard(ioc));
        threads_.emplace_back([this, &ioc, i] { run(ioc, "net" + std::to_string(i + 1)); });
      } catch (const std::system_error& e) {
        return e.what();
      }
    }
    return "";
  }

  /// Lets each loop end once its work is done; `failed` is called when one ends on an
  /// exception.
  void let_run(std::function<void()> failed) {
    {
      const std::lock_guard lock(mutex_);
      failed_ = std::move(failed);
    }
    waiting_.clear();
  }

  void join() {
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

 private:
  void run(asio::io_context& ioc, const std::string& name) {
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
    try {
      ioc.run();
    } catch (...) {
      log_line(Level::error,
               "stopping: " + name + " failed: " + exception_reason(std::current_exception()));
      const std::lock_guard lock(mutex_);
      if (failed_) {
        failed_();
      }
    }
  }

  const std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> waiting_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::function<void()> failed_;
};

// Serves until SIGINT or SIGTERM; the exit status.
int serve(const Options& opt) {
  (void)::signal(SIGPIPE, SIG_IGN);
  // A service manager or a closed terminal sends it; it must not stop the serving.
  (void)::signal(SIGHUP, SIG_IGN);
  raise_open_file_limit();
  // Long lines are freed back to the system at once, so that memory stays within the
  // memory budget however the lines come and go.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  Store store(opt.db_path);
  if (store.error()) {
    print_failure("transaction-server: " +
                  (opt.db_path.empty() ? std::string("in-memory store") : opt.db_path) + ": " +
                  store.error().reason + "\n");
    return 1;
  }
  auto [ln, err] = listen_tcp(opt.listen);
  if (err) {
    print_failure("transaction-server: " + net_error_line("listen", opt.listen_text, err));
    return 1;
  }
  // Each loop is one thread, and only the store has a thread of its own beside them. The
  // memory budget is split between the loops, so that no loop touches another's
  // connections; even the smallest share holds several requests of the longest kind.
  const unsigned count = loops_for(opt.threads, usable_cpus());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& first = *contexts.front();
  // Taken before the first log line, which tells that a stop will be heard.
  asio::signal_set stops(first, SIGINT, SIGTERM);
  // From here on no thread waits on standard error; the log is written out at the end.
  const LogWriter log;

  int status = 0;
  std::vector<std::unique_ptr<EventLoop>> loops;
  bool stopping = false;
  asio::steady_timer status_timer(first);
  // Run on the first loop: every loop closes its acceptor and ends its lingering closes
  // on its own thread, and finishes the connections under way.
  const auto stop_all = [&] {
    if (std::exchange(stopping, true)) {
      return;
    }
    notify_service_manager(ServiceState::stopping);
    std::error_code ignored;
    (void)stops.cancel(ignored);
    (void)status_timer.cancel();
    for (const auto& loop : loops) {
      asio::post(loop->ioc, [&l = *loop] {
        std::error_code ignored_too;
        (void)l.acceptor.close(ignored_too);
        l.service.stop();
      });
    }
  };
  // Once the store's files are gone from its path, the requests under way are refused
  // and the server stops, with a status that the service does not restart on: a restart
  // would begin on a new, empty store.
  std::optional<StoreThread> store_thread;
  store_thread.emplace(store, first.get_executor(), [&status, &stop_all] {
    status = store_lost_status;
    stop_all();
  });
  BudgetTotal total;
  // Failures to take a connection, at most one line a second for all loops.
  ThrottledLine accept_failures(Level::error, std::chrono::seconds(1));
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(
        std::make_unique<EventLoop>(*contexts[i], *store_thread, memory_budget / count, total));
    // Every acceptor takes from the one listening socket, through a descriptor of its own.
    Fd mine(i + 1 == count ? ln.release() : ::fcntl(ln.get(), F_DUPFD_CLOEXEC, 0));
    std::error_code ec;
    if (mine) {
      assign_listener(loops.back()->acceptor, std::move(mine), ec);
    } else {
      ec = std::error_code(errno, std::system_category());
    }
    if (ec) {
      print_failure("transaction-server: " +
                    net_error_line("listen", opt.listen_text, {"listen", ec.value()}));
      return 1;
    }
  }
  // The other loops' threads start first, each waiting for its work, so that a thread
  // that cannot be had stops the start before anything is served.
  LoopThreads threads(contexts);
  if (const std::string failure = threads.start(); !failure.empty()) {
    print_failure("transaction-server: cannot start a thread: " + failure + "\n");
    return 1;
  }
  log_line(Level::info,
           "listening on " + opt.listen_text + ", transactions " +
               (opt.db_path.empty() ? "in memory" : "in " + log_safe(opt.db_path, 4096)) + ", " +
               std::to_string(count) + (count == 1 ? " thread" : " threads"));
  notify_service_manager(ServiceState::ready);
  log_store_start(store.opened(), opt.db_path);

  stops.async_wait([&stop_all](const std::error_code& failed, int /*signal*/) {
    if (failed) {
      return;
    }
    log_line(Level::info, "stopping: finishing the connections under way");
    stop_all();
  });
  // Any failure that ends a loop stops the server, on the first loop.
  const auto failed = [&first, &status, &stop_all] {
    asio::post(first, [&status, &stop_all] {
      status = 1;
      stop_all();
    });
  };
  // Accepting ends only when the listener is closed; on an exception the server stops
  // too, rather than keep a listener open that accepts nothing.
  for (const auto& loop : loops) {
    start_accepting(loop->service, loop->acceptor, accept_failures, failed);
  }
  if (std::getenv("NOTIFY_SOCKET") != nullptr) {
    start_reporting_status(
        status_timer,
        [&loops] {
          Served totals;
          for (const auto& loop : loops) {
            const ServedCounts& c = loop->service.served;
            totals.stored += c.stored.load(std::memory_order_relaxed);
            totals.rated += c.rated.load(std::memory_order_relaxed);
            totals.refused += c.refused.load(std::memory_order_relaxed);
          }
          return totals;
        },
        total);
  }
  threads.let_run(failed);
  first.run();
  threads.join();
  // The store thread ends last, once every loop has had its answers.
  store_thread.reset();
  log_line(Level::info, "the memory budget held at most " + std::to_string(total.high_water()) +
                            " of " + std::to_string(memory_budget) + " bytes");
  log_line(Level::info, "stopped");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ParsedOptions parsed = parse_options(argc, argv);
  if (!parsed.error.empty()) {
    print_failure("transaction-server: " + parsed.error + "\n" + usage);
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.help) {
    (void)std::fputs(usage, stdout);
    return 0;
  }
  if (opt.version) {
    (void)std::fputs(version_line, stdout);
    return 0;
  }
  try {
    return serve(opt);
  } catch (...) {
    // Only what Asio cannot do without (memory, signal handling) arrives here.
    print_failure("transaction-server: " + exception_reason(std::current_exception()) + "\n");
    return 1;
  }
}
