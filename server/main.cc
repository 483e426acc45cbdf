// transaction-server: takes one request line per connection, stores submitted
// transactions and calls the client back with the rating of one.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "log.h"
#include "log_safe.h"
#include "net.h"
#include "notify.h"
#include "options.h"
#include "serve.h"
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

// The listener made by listen_tcp, handed to an acceptor of `ioc`.
asio::ip::tcp::acceptor acceptor_for(asio::io_context& ioc, Fd ln, std::error_code& ec) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  (void)::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&at), &len);
  asio::ip::tcp::acceptor acceptor(ioc);
  (void)acceptor.assign(at.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                        ln.get(), ec);
  if (!ec) {
    (void)ln.release();
  }
  return acceptor;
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
  // One thread carries every connection; only the store has a thread of its own.
  asio::io_context ioc(1);
  std::error_code ec;
  asio::ip::tcp::acceptor acceptor = acceptor_for(ioc, std::move(ln), ec);
  if (ec) {
    print_failure("transaction-server: " +
                  net_error_line("listen", opt.listen_text, {"listen", ec.value()}));
    return 1;
  }
  // Taken before the first log line, which tells that a stop will be heard.
  asio::signal_set stops(ioc, SIGINT, SIGTERM);
  // From here on no thread waits on standard error; the log is written out at the end.
  const LogWriter log;
  log_line(Level::info,
           "listening on " + opt.listen_text + ", transactions " +
               (opt.db_path.empty() ? "in memory" : "in " + log_safe(opt.db_path, 4096)));
  notify_service_manager(ServiceState::ready);
  log_store_start(store.opened(), opt.db_path);

  // Once the store's files are gone from its path, the requests under way are refused
  // and the server stops, with a status that the service does not restart on: a restart
  // would begin on a new, empty store.
  int status = 0;
  const auto stop_accepting = [&acceptor] {
    notify_service_manager(ServiceState::stopping);
    std::error_code ignored;
    (void)acceptor.close(ignored);
  };
  StoreThread store_thread(store, ioc.get_executor(), [&status, &stop_accepting, &stops] {
    status = store_lost_status;
    std::error_code ignored;
    (void)stops.cancel(ignored);
    stop_accepting();
  });
  Service service(store_thread, ioc.get_executor());
  stops.async_wait([&stop_accepting, &service](const std::error_code& failed, int /*signal*/) {
    if (failed) {
      return;
    }
    log_line(Level::info, "stopping: finishing the connections under way");
    stop_accepting();
    service.stop();
  });
  // Accepting ends only when the listener is closed; on an exception the server stops
  // too, rather than keep a listener open that accepts nothing.
  start_accepting(service, acceptor, [&status, &stop_accepting, &stops, &service] {
    status = 1;
    std::error_code ignored;
    (void)stops.cancel(ignored);
    stop_accepting();
    service.stop();
  });
  ioc.run();
  log_line(Level::info, "the memory budget held at most " +
                            std::to_string(service.budget.high_water()) + " of " +
                            std::to_string(service.budget.limit()) + " bytes");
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
