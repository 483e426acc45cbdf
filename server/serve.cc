#include "serve.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "body.h"
#include "callback.h"
#include "error.h"
#include "log_safe.h"
#include "protocol.h"
#include "rating.h"
#include "read_request.h"
#include "system_errors.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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

// Closes `sock` with an orderly end of stream: the request is taken.
void close_cleanly(tcp::socket& sock) {
  reset_on_close(sock.native_handle(), false);
  std::error_code ignored;
  (void)sock.close(ignored);
}

// Closes `sock` with a reset: the request is not taken.
void close_with_reset(tcp::socket& sock) {
  reset_on_close(sock.native_handle(), true);
  std::error_code ignored;
  (void)sock.close(ignored);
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
    case ReadOutcome::silent:
      return "nothing received for " + std::to_string(silence_limit.count() / 1000) + " s";
    case ReadOutcome::too_slow:
      return "request not complete after " + std::to_string(request_time_limit.count() / 1000) +
             " s";
    case ReadOutcome::over_budget:
      return "the largest unfinished line, the server at its memory budget";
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

// Stores the transaction `body`, and closes `sock` cleanly only once it is stored: a
// client that waits for the close knows. Every other close is a reset.
asio::awaitable<void> serve_submit(Service& s, tcp::socket& sock, std::string& body,
                                   MemoryBudget::Share& share, const std::string& who) {
  const std::string id = quoted(parse_body(body).id);
  if (!share.make_room_for_work(body.capacity())) {
    close_with_reset(sock);
    log_line(Level::warning, who + " M " + id + " not stored: the server is at its memory budget");
    co_return;
  }
  const Answer a = co_await async_ask(s.store, Ask::submit, std::move(body), asio::use_awaitable);
  if (a.submissions > 0 && !a.store_failed) {
    close_cleanly(sock);
    // The first body is kept: a resubmit with other fields corrects nothing.
    const std::string n = std::to_string(a.submissions);
    log_line(Level::info,
             who + " M " + id +
                 (a.other_fields ? " already stored with other fields; submission " + n + " counted"
                                 : " stored, submission " + n));
  } else {
    close_with_reset(sock);
    log_line(Level::error, who + " M " + id + " not stored: store failed");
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

// Rates the transaction `body` and calls the client back with the verdict, or with a
// line that is none when the store failed or the server is at its memory budget.
asio::awaitable<void> serve_rating(Service& s, tcp::socket& sock, std::string& body,
                                   MemoryBudget::Share& share, const tcp::endpoint& peer,
                                   const std::string& who) {
  std::error_code ec;
  const CallbackRoute route = callback_route(sock.local_endpoint(ec), peer);
  // Taken apart once; its fields point into `body`, which lives until the reply is made.
  const Body b = parse_body(body);
  const std::string id = quoted(b.id);
  RatingReply reply;
  // Until it has called back a rating holds its body, the store's copy of it, and then
  // the reply, which is no longer than the identifier and a verdict.
  if (share.make_room_for_work(body.capacity() + body.size() + b.id.size() + reply_margin)) {
    close_cleanly(sock);
    const Answer a = co_await async_ask(s.store, Ask::history, body, asio::use_awaitable);
    reply = rating_reply(b, a);
  } else {
    close_with_reset(sock);
    reply = busy_reply(b.id);
  }
  free_bytes(body);
  const CallbackOutcome outcome = co_await call_back_within(share, route, std::move(reply.line));
  log_line(reply.level, who + " N " + id + " " + reply.outcome + "; " + describe(outcome));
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
    log_line(Level::warning, who + " - - dropped: " + dropped_because(read));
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
    log_line(Level::warning,
             who + " " + log_safe(std::string_view(&kind, 1)) + " - dropped: unknown kind");
  }
}

}  // namespace

RatingReply rating_reply(const Body& b, const Answer& a) {
  if (a.store_failed) {
    return {reply_line(b.id, "not rated: the store failed"), "not rated: store failed",
            Level::error};
  }
  const std::string_view verdict = rate_transaction(b, a.history);
  return {reply_line(b.id, verdict), "rated " + std::string(verdict), Level::info};
}

RatingReply busy_reply(std::string_view id) {
  return {reply_line(id, "not rated: the server is busy"),
          "not rated: the server is at its memory budget", Level::warning};
}

asio::awaitable<void> accept_connections(Service& service, tcp::acceptor& ln) {
  const auto ex = co_await asio::this_coro::executor;
  // Connections inherit this from the listener: from their accept on, a close that the
  // server does not choose (a kill, a crash) resets them, and acknowledges nothing.
  reset_on_close(ln.native_handle(), true);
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
