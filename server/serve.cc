#include "serve.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <string_view>

#include "body.h"
#include "callback.h"
#include "deadline.h"
#include "error.h"
#include "log.h"
#include "log_safe.h"
#include "rating.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// How reading a request ended.
enum class Read { line, empty, too_long, silent, too_slow, over_budget, failed };

}  // namespace

/// A connection whose line is unfinished, as the budget may have to drop it.
struct Service::Reading {
  tcp::socket& sock;
  std::string& line;
  bool over_budget = false;
};

namespace {

// Holds `id` in the service's reading connections while it lives.
class Registration {
 public:
  Registration(Service& s, LineBudget::Id id, Service::Reading& r) : s_(s), id_(id) {
    s_.reading.emplace(id, &r);
  }
  ~Registration() {
    s_.budget.release(id_);
    s_.reading.erase(id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Service& s_;
  LineBudget::Id id_;
};

// Drops the unfinished line of the reading connection `id`: frees it at once and
// wakes the connection, which then ends.
void drop_over_budget(Service& s, LineBudget::Id id) {
  const auto at = s.reading.find(id);
  if (at == s.reading.end()) {
    return;
  }
  Service::Reading& r = *at->second;
  r.over_budget = true;
  r.line = std::string();
  std::error_code ignored;
  (void)r.sock.cancel(ignored);
}

// Makes room in `line` for `more` bytes, counted in the budget as `counted` bytes so
// far; drops other connections' lines when the budget is spent. False when `id`'s own
// line is the one to drop.
bool make_room(Service& s, LineBudget::Id id, std::string& line, std::size_t more,
               std::size_t& counted) {
  const std::size_t want = line.size() + more;
  if (want <= counted) {
    return true;
  }
  // Doubling keeps the copies linear in the line's length.
  const std::size_t room = std::min(std::max(want, 2 * counted), max_request);
  bool keep = true;
  for (const LineBudget::Id victim : s.budget.grow(id, room - counted)) {
    if (victim == id) {
      keep = false;
    } else {
      drop_over_budget(s, victim);
    }
  }
  if (!keep) {
    return false;
  }
  line.reserve(room);
  counted = room;
  return true;
}

// Reads one request line from `sock` into `line`: through its first line feed (removed)
// or to the end of the stream, waiting at most read_timeout for each piece and
// request_deadline in all. Whatever follows the line feed is ignored.
asio::awaitable<Read> read_request(Service& s, tcp::socket& sock, std::string& line) {
  const auto start = Clock::now();
  // Most requests are read whole at once: the time limits are set only once a wait is
  // needed, so that those cost no timer.
  std::shared_ptr<Deadline> deadline;
  Service::Reading me{sock, line};
  const LineBudget::Id id = s.next_id++;
  const Registration registration(s, id, me);
  std::size_t counted = 0;
  auto last_piece = start;
  for (;;) {
    if (me.over_budget) {
      co_return Read::over_budget;
    }
    if (deadline && deadline->expired()) {
      co_return Clock::now() >= start + request_deadline ? Read::too_slow : Read::silent;
    }
    // Most requests have arrived by the time they are accepted: read before waiting.
    const ssize_t got_n =
        ::recv(sock.native_handle(), s.scratch.data(), s.scratch.size(), MSG_DONTWAIT);
    if (got_n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!deadline) {
        deadline = Deadline::make(co_await asio::this_coro::executor, [&sock] {
          std::error_code ignored;
          (void)sock.cancel(ignored);
        });
        deadline->at(std::min(last_piece + read_timeout, start + request_deadline));
      }
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple);
      if (ec && !me.over_budget && !deadline->expired()) {
        co_return Read::failed;
      }
      continue;
    }
    if (got_n == 0) {
      co_return line.empty() ? Read::empty : Read::line;
    }
    if (got_n < 0) {
      co_return Read::failed;
    }
    const auto n = static_cast<std::size_t>(got_n);
    last_piece = Clock::now();
    if (deadline) {
      deadline->later(std::min(last_piece + read_timeout, start + request_deadline));
    }
    const std::string_view got(s.scratch.data(), n);
    const std::size_t lf = got.find('\n');
    const std::string_view piece = got.substr(0, lf);
    if (line.size() + piece.size() > max_request) {
      co_return Read::too_long;
    }
    if (lf != std::string_view::npos) {
      line.append(piece);
      co_return line.empty() ? Read::empty : Read::line;
    }
    if (!make_room(s, id, line, piece.size(), counted)) {
      co_return Read::over_budget;
    }
    line.append(piece);
  }
}

// Why a request was dropped, for the log; empty for a line to serve.
std::string dropped_because(Read read) {
  switch (read) {
    case Read::line:
      return "";
    case Read::empty:
      return "empty request";
    case Read::too_long:
      return "request longer than " + std::to_string(max_request) + " bytes";
    case Read::silent:
      return "nothing received for " + std::to_string(read_timeout.count() / 1000) + " s";
    case Read::too_slow:
      return "request not complete after " + std::to_string(request_deadline.count() / 1000) + " s";
    case Read::over_budget:
      return "the largest unfinished line when unfinished lines passed " +
             std::to_string(line_budget) + " bytes in all";
    case Read::failed:
      break;
  }
  return "the connection failed";
}

std::string quoted_id(const Body& b) {
  std::string out = "\"";
  out.append(log_safe(b.id)).append("\"");
  return out;
}

// Serves the one request on `sock`, calls back for a rating, and logs one line for it.
// A submit's connection is closed only once the submit is stored, so a client that
// waits for the close knows.
asio::awaitable<void> serve_connection(Service& s, tcp::socket sock, tcp::endpoint peer) {
  std::error_code ec;
  const std::string who = peer_name(peer);
  std::string line;
  const Read read = co_await read_request(s, sock, line);
  if (read != Read::line) {
    (void)sock.close(ec);
    log_line(Level::warning, who + " - - dropped: " + dropped_because(read));
    co_return;
  }
  const char kind = line[0];
  if (kind == 'M') {
    line.erase(0, 1);
    const std::string id = quoted_id(parse_body(line));
    const Answer a = co_await async_ask(s.store, Ask::submit, std::move(line), asio::use_awaitable);
    (void)sock.close(ec);
    if (a.submissions > 0) {
      log_line(Level::info,
               who + " M " + id + " stored, submission " + std::to_string(a.submissions));
    } else {
      log_line(Level::error, who + " M " + id + " not stored: store failed");
    }
    co_return;
  }
  const tcp::endpoint local = sock.local_endpoint(ec);
  (void)sock.close(ec);
  if (kind == 'N') {
    const std::string body = line.substr(1);
    const Answer a = co_await async_ask(s.store, Ask::history, body, asio::use_awaitable);
    const Body b = parse_body(body);
    const std::string_view verdict = rate_transaction(b, a.history);
    const std::string outcome =
        co_await call_back(callback_route(local, peer), reply_line(b.id, verdict));
    log_line(Level::info,
             who + " N " + quoted_id(b) + " rated " + std::string(verdict) + "; " + outcome);
    co_return;
  }
  log_line(Level::warning,
           who + " " + log_safe(std::string_view(&kind, 1)) + " - dropped: unknown kind");
}

bool out_of_resources(const std::error_code& ec) {
  const int e = ec.value();
  // Asio words system errors in a category of its own, not std::system_category().
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace

asio::awaitable<void> accept_connections(Service& service, tcp::acceptor& ln) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  Clock::time_point next_report{};
  unsigned long unreported = 0;
  for (;;) {
    tcp::endpoint peer;
    auto [ec, sock] = co_await ln.async_accept(peer, as_tuple);
    if (!ec) {
      asio::co_spawn(ex, serve_connection(service, std::move(sock), peer), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || !ln.is_open()) {
      co_return;
    }
    if (const auto now = Clock::now(); now >= next_report) {
      log_line(Level::error, "accept failed: " + reason(ec.value()) +
                                 (unreported > 0 ? "; " + std::to_string(unreported) +
                                                       " more since the last such line"
                                                 : ""));
      next_report = now + std::chrono::seconds(1);
      unreported = 0;
    } else {
      ++unreported;
    }
    if (out_of_resources(ec)) {
      // Give the connections under way a moment to end and free some.
      pause.expires_after(std::chrono::milliseconds(10));
      (void)co_await pause.async_wait(as_tuple);
    }
  }
}

std::string peer_name(const tcp::endpoint& peer) {
  const std::string host = peer.address().to_string();
  const std::string port = std::to_string(peer.port());
  return peer.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}
