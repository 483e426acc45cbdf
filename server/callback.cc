#include "callback.h"

#include <netinet/in.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "as_tuple.h"
#include "error.h"
#include "net.h"
#include "protocol.h"
#include "system_errors.h"
#include "watchdog.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using End = CallbackOutcome::End;

// An IPv4-mapped IPv6 address as the IPv4 address it maps; any other as it is.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// A failed step of the call back: the system call, its error, and whether trying again
// is in vain.
struct Failure {
  const char* call = "";
  std::error_code ec;
  bool lasting = false;
};

// A socket bound to `from` for connecting out, its port left to the connect, so that
// call backs share the ephemeral ports with every other outgoing connection.
Failure open_from(tcp::socket& sock, const asio::ip::address& from) {
  std::error_code ec;
  const tcp protocol = from.is_v6() ? tcp::v6() : tcp::v4();
  if (sock.open(protocol, ec); ec) {
    return {"socket", ec, !out_of_resources(ec)};
  }
  const int on = 1;
  if (protocol == tcp::v4()) {
    (void)::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  }
  if (sock.bind(tcp::endpoint(from, 0), ec); ec) {
    std::error_code ignored;
    (void)sock.close(ignored);
    return {"bind", ec, true};
  }
  return {};
}

// Connects `sock` along `route` once the client listens: tries again every
// callback_pause while the connect is refused or no socket is to be had, until it is
// connected, fails for good, or is cancelled. `last` holds the latest failure, none once
// connected, so that whoever cancels the tries can tell why they had not succeeded.
asio::awaitable<void> connect_once_listening(tcp::socket& sock, const CallbackRoute& route,
                                             Failure& last) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Failure f = open_from(sock, route.from);
    if (!f.ec) {
      std::tie(f.ec) = co_await sock.async_connect(route.to, as_tuple);
      if (f.ec == asio::error::operation_aborted) {
        co_return;
      }
      f.call = "connect";
    }
    last = f;
    if (!f.ec || f.lasting) {
      co_return;
    }
    std::error_code ignored;
    (void)sock.close(ignored);
    pause.expires_after(callback_pause);
    if (auto [ec] = co_await pause.async_wait(as_tuple); ec) {
      co_return;
    }
  }
}

}  // namespace

std::string describe(const CallbackOutcome& outcome) {
  switch (outcome.end) {
    case End::sent:
      break;
    case End::over_budget:
      return "no call back: the server is at its memory budget";
    case End::not_connected:
      return std::string("call back failed: ") + outcome.call + ": " + reason(outcome.ec.value());
    case End::not_sent:
      return std::string("reply not sent: ") + outcome.call + ": " + reason(outcome.ec.value());
  }
  return "reply sent";
}

CallbackRoute callback_route(const tcp::endpoint& local, const tcp::endpoint& peer) {
  return {unmapped(local.address()), tcp::endpoint(unmapped(peer.address()), callback_port)};
}

asio::awaitable<CallbackOutcome> call_back(CallbackRoute route, std::string reply) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket sock(co_await asio::this_coro::executor);
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  // What the log tells when the time is up before any try has ended.
  Failure last{"connect", timed_out};
  const Clock::time_point give_up = Clock::now() + callback_patience;
  (void)co_await (connect_once_listening(sock, route, last) || watchdog(give_up));
  if (last.ec) {
    co_return CallbackOutcome{End::not_connected, last.call, last.ec};
  }
  tune_connection(sock.native_handle());
  const Clock::time_point write_limit = Clock::now() + reply_patience;
  const auto written =
      co_await (asio::async_write(sock, asio::buffer(reply), as_tuple) || watchdog(write_limit));
  if (written.index() == 1) {
    co_return CallbackOutcome{End::not_sent, "write", timed_out};
  }
  if (const auto& [ec, sent] = std::get<0>(written); ec) {
    co_return CallbackOutcome{End::not_sent, "write", ec};
  }
  co_return CallbackOutcome{};
}
