#include "serve.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "as_tuple.h"
#include "body.h"
#include "callback.h"
#include "error.h"
#include "log_safe.h"
#include "protocol.h"
#include "rating.h"
#include "read_request.h"
#include "system_errors.h"
#include "watchdog.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

/// What a reply needs beside the identifier: "transaction ", ": ", the longest verdict
/// and the line feed, with room to spare.
constexpr std::size_t reply_margin = 128;

// Frees the bytes `s` holds; assigning it an empty string would keep its buffer.
void free_bytes(std::string& s) {
  std::string().swap(s);
}

// Whether closing `sock` sends a reset rather than an orderly end of stream.
void reset_on_close(int sock, bool reset) {
  const linger lg{reset ? 1 : 0, 0};
  (void)::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Closes `sock` with a reset: the request is not taken.
void close_with_reset(tcp::socket& sock) {
  reset_on_close(sock.native_handle(), true);
  std::error_code ignored;
  (void)sock.close(ignored);
}

// Closes `sock` with an orderly end of stream: the request is taken.
void close_cleanly(tcp::socket& sock) {
  reset_on_close(sock.native_handle(), false);
  std::error_code ignored;
  (void)sock.close(ignored);
}

// Whether the client's end has acknowledged this end's FIN.
bool fin_acknowledged(int sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_FIN_WAIT2;
}

// Reads and counts in `discarded` what has arrived on `sock`, without waiting; true once
// nothing more can come (the client's end of stream, or a failure).
bool discard_arrived(tcp::socket& sock, std::span<char> scratch, std::size_t& discarded) {
  for (;;) {
    const ssize_t got = ::recv(sock.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got > 0) {
      discarded += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
}

// A connection in its lingering close, listed where Service::stop() finds it.
class Lingering {
 public:
  Lingering(Service& s, tcp::socket& sock) : s_(s), node_{&sock, nullptr, s.lingering} {
    if (node_.next != nullptr) {
      node_.next->prev = &node_;
    }
    s_.lingering = &node_;
  }
  ~Lingering() {
    (node_.prev != nullptr ? node_.prev->next : s_.lingering) = node_.next;
    if (node_.next != nullptr) {
      node_.next->prev = node_.prev;
    }
  }
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

 private:
  Service& s_;
  Service::Lingering node_;
};

// Closes `sock` cleanly after a stored submit. Closing with bytes unread would send a
// reset in place of the end of stream, so this end's FIN goes first, and what the client
// still sends is read and discarded until it ends its side, it has acknowledged the FIN
// with nothing left to read, linger_limit passes or the server stops. Tells how many
// bytes were discarded.
asio::awaitable<std::size_t> close_lingering(Service& s, tcp::socket& sock) {
  const int fd = sock.native_handle();
  reset_on_close(fd, false);
  std::size_t discarded = 0;
  if (::shutdown(fd, SHUT_WR) != 0) {
    close_cleanly(sock);
    co_return discarded;
  }
  const Lingering listed(s, sock);
  const Clock::time_point until = Clock::now() + linger_limit;
  // A FIN's acknowledgement wakes no wait: it is looked for at growing intervals.
  auto look_again = std::chrono::milliseconds(1);
  using namespace asio::experimental::awaitable_operators;
  while (!discard_arrived(sock, s.scratch, discarded) && !fin_acknowledged(fd) && !s.stopping &&
         Clock::now() < until) {
    const Clock::time_point due = std::min(Clock::now() + look_again, until);
    look_again *= 2;
    (void)co_await (sock.async_wait(tcp::socket::wait_read, as_tuple) || watchdog(due));
  }
  // The linger is cleared already: this close is the orderly one.
  std::error_code ignored;
  (void)sock.close(ignored);
  co_return discarded;
}

// Why a request was dropped, for the log; empty for a line to serve.
std::string dropped_because(ReadOutcome read) {
  switch (read) {
    case ReadOutcome::line:
      return "";
    case ReadOutcome::empty:
      return "empty request";
    case ReadOutcome::too_long:
      return "request longer than " + std::to_string(max_request) + " bytes";
    case ReadOutcome::bytes_after:
      return "bytes after the request";
    case ReadOutcome::silent:
      return "nothing received for " + std::to_string(silence_limit.count() / 1000) + " s";
    case ReadOutcome::too_slow:
      return "request not complete after " + std::to_string(request_time_limit.count() / 1000) +
             " s";
    case ReadOutcome::over_budget:
      return "the largest unfinished line, the server at its memory budget";
    case ReadOutcome::out_of_memory:
      return "out of memory";
    case ReadOutcome::failed:
      break;
  }
  return "the connection failed";
}

std::string quoted(std::string_view id) {
  std::string out = "\"";
  out.append(log_safe(id)).append("\"");
  return out;
}

// What a stored submit's log line adds for the bytes its lingering close discarded.
std::string ignored_after(std::size_t discarded) {
  if (discarded == 0) {
    return "";
  }
  return "; " + std::to_string(discarded) + (discarded == 1 ? " byte" : " bytes") +
         " after the request ignored";
}

// What a submit holds until it is stored: its line, which the store thread takes and
// frees before it answers.
std::size_t submit_footprint(const std::string& body) {
  return body.capacity();
}

// Stores the transaction `body`, and closes `sock` cleanly only once it is stored: a
// client that waits for the close knows. Every other close is a reset.
asio::awaitable<void> serve_submit(Service& s, tcp::socket& sock, std::string& body,
                                   MemoryBudget::Share& share, const std::string& who) {
  const std::string id = quoted(parse_body(body).id);
  if (!share.make_room_for_work(submit_footprint(body))) {
    close_with_reset(sock);
    ServedCounts::count(s.served.refused);
    log_line(Level::warning, {who, " M ", id, " not stored: the server is at its memory budget"});
    co_return;
  }
  const Answer a =
      co_await async_ask(s.store_link, Ask::submit, std::move(body), asio::use_awaitable);
  if (a.submissions > 0 && !a.store_failed) {
    const std::size_t discarded = co_await close_lingering(s, sock);
    // The first body is kept: a resubmit with other fields corrects nothing.
    ServedCounts::count(s.served.stored);
    const std::string n = std::to_string(a.submissions);
    log_line(Level::info, {who, " M ", id,
                           a.other_fields ? " already stored with other fields; submission "
                                          : " stored, submission ",
                           n, a.other_fields ? " counted" : "", ignored_after(discarded)});
  } else {
    close_with_reset(sock);
    ServedCounts::count(s.served.refused);
    log_line(Level::error, {who, " M ", id, " not stored: store failed"});
  }
}

// Calls back with `reply` once the budget holds it in place of all `share` held.
asio::awaitable<CallbackOutcome> call_back_within(MemoryBudget::Share& share, CallbackRoute route,
                                                  std::string reply) {
  reply.shrink_to_fit();
  if (!share.make_room_for_work(reply.capacity())) {
    co_return CallbackOutcome{CallbackOutcome::End::over_budget, "", {}};
  }
  co_return co_await call_back(route, std::move(reply));
}

// What a rating holds until its reply is made: its line, the copy of it that
// look_up_and_rate hands the store thread, and room for the reply, the identifier and a
// verdict.
std::size_t rating_footprint(const std::string& body, const Body& b) {
  return body.capacity() + body.size() + b.id.size() + reply_margin;
}

// The reply to the rating of `b`, its fields views into `body`, as the store answers.
asio::awaitable<RatingReply> look_up_and_rate(Service& s, const std::string& body, const Body& b) {
  // The store thread looks the body up in a copy of its own, as long as the body, which
  // it frees before it answers; the reply is made from `body`.
  std::string store_copy = body;
  const Answer a =
      co_await async_ask(s.store_link, Ask::history, std::move(store_copy), asio::use_awaitable);
  co_return rating_reply(b, a);
}

// Rates the transaction `body` and calls the client back with the verdict, or with a
// line that is none when the store failed, the server is at its memory budget or out of
// memory.
asio::awaitable<void> serve_rating(Service& s, tcp::socket& sock, std::string& body,
                                   MemoryBudget::Share& share, const tcp::endpoint& peer,
                                   const std::string& who) {
  std::error_code ec;
  const CallbackRoute route = callback_route(sock.local_endpoint(ec), peer);
  // Taken apart once; its fields point into `body`, which lives until the reply is made.
  const Body b = parse_body(body);
  const std::string id = quoted(b.id);
  RatingReply reply;
  if (share.make_room_for_work(rating_footprint(body, b))) {
    close_cleanly(sock);
    bool out_of_memory = false;
    try {
      reply = co_await look_up_and_rate(s, body, b);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) {
      reply = out_of_memory_reply(b.id);
    }
  } else {
    close_with_reset(sock);
    reply = busy_reply(b.id);
  }
  free_bytes(body);
  const CallbackOutcome outcome = co_await call_back_within(share, route, std::move(reply.line));
  ServedCounts::count(reply.rated ? s.served.rated : s.served.refused);
  log_line(reply.level, {who, " N ", id, " ", reply.outcome, "; ", describe(outcome)});
}

// A peer as logs name it: "127.0.0.1:40312", "[::1]:40312".
std::string peer_name(const tcp::endpoint& peer) {
  const std::string host = peer.address().to_string();
  const std::string port = std::to_string(peer.port());
  return peer.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Serves the one request on `sock`, calls back for a rating, and logs one line for it.
asio::awaitable<void> serve_connection(Service& s, tcp::socket sock, tcp::endpoint peer) {
  std::string line;
  // The budget may drop the line while it is unfinished: free it and end the wait.
  MemoryBudget::Share share(s.budget, [&sock, &line] {
    free_bytes(line);
    std::error_code ignored;
    (void)sock.cancel(ignored);
  });
  const ReadOutcome read = co_await read_request(sock, line, share, s.scratch);
  const std::string who = peer_name(peer);
  if (read != ReadOutcome::line) {
    close_with_reset(sock);
    ServedCounts::count(s.served.refused);
    log_line(read == ReadOutcome::out_of_memory ? Level::error : Level::warning,
             who + " - - dropped: " + dropped_because(read));
    co_return;
  }
  const char kind = line[0];
  line.erase(0, 1);
  if (kind == submit_kind) {
    co_await serve_submit(s, sock, line, share, who);
  } else if (kind == rate_kind) {
    co_await serve_rating(s, sock, line, share, peer, who);
  } else {
    close_with_reset(sock);
    ServedCounts::count(s.served.refused);
    log_line(Level::warning,
             who + " " + log_safe(std::string_view(&kind, 1)) + " - dropped: unknown kind");
  }
}

// Starts serving `sock` in a coroutine of its own, whose socket is reset and whose end
// is logged when it ends on an exception; false when there is no memory to start it,
// and then `sock` is closed with a reset.
bool start_serving(Service& s, tcp::socket& sock, const tcp::endpoint& peer) {
  try {
    const auto ex = sock.get_executor();
    asio::co_spawn(
        ex, serve_connection(s, std::move(sock), peer), [&s, peer](const std::exception_ptr& e) {
          if (e) {
            ServedCounts::count(s.served.refused);
            log_line(Level::error, peer_name(peer) + " - - ended: " + exception_reason(e));
          }
        });
    return true;
  } catch (const std::bad_alloc&) {
    close_with_reset(sock);
    return false;
  }
}

}  // namespace

void Service::stop() {
  stopping = true;
  for (const Lingering* l = lingering; l != nullptr; l = l->next) {
    std::error_code ignored;
    (void)l->sock->cancel(ignored);
  }
}

std::string exception_reason(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown exception";
  }
}

namespace {

asio::awaitable<void> accept_connections(Service& service, tcp::acceptor& ln,
                                         ThrottledLine& failures) {
  const auto ex = co_await asio::this_coro::executor;
  // Connections inherit this from the listener: from their accept on, a close that the
  // server does not choose (a kill, a crash) resets them, and acknowledges nothing.
  reset_on_close(ln.native_handle(), true);
  asio::steady_timer pause(ex);
  for (;;) {
    tcp::endpoint peer;
    auto [ec, sock] = co_await ln.async_accept(peer, as_tuple);
    if (!ec && start_serving(service, sock, peer)) {
      continue;
    }
    if (ec == asio::error::operation_aborted || !ln.is_open()) {
      co_return;
    }
    failures.add(ec ? "accept failed: " + reason(ec.value())
                    : std::string("accept failed: out of memory"));
    if (!ec || out_of_resources(ec)) {
      // Give the connections under way a moment to end and free some.
      pause.expires_after(std::chrono::milliseconds(10));
      (void)co_await pause.async_wait(as_tuple);
    }
  }
}

}  // namespace

void start_accepting(Service& service, tcp::acceptor& ln, ThrottledLine& failures,
                     std::function<void()> failed) {
  asio::co_spawn(ln.get_executor(), accept_connections(service, ln, failures),
                 [failed = std::move(failed)](const std::exception_ptr& e) {
                   if (e) {
                     log_line(Level::error, "stopping: accepting failed: " + exception_reason(e));
                     failed();
                   }
                 });
}
