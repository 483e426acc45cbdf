#include "callback.h"

#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "deadline.h"
#include "error.h"
#include "net.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string failure(const char* what, const char* call, const std::error_code& ec) {
  return std::string(what) + call + ": " + reason(ec.value());
}

// A socket bound to `from` for connecting out, its port left to the connect, so that
// call backs share the ephemeral ports with every other outgoing connection.
std::error_code open_from(tcp::socket& sock, const asio::ip::address& from, const char*& call) {
  std::error_code ec;
  const tcp protocol = from.is_v6() ? tcp::v6() : tcp::v4();
  call = "socket";
  if (sock.open(protocol, ec); ec) {
    return ec;
  }
  const int on = 1;
  if (protocol == tcp::v4()) {
    (void)::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  }
  call = "bind";
  (void)sock.bind(tcp::endpoint(from, 0), ec);
  return ec;
}

}  // namespace

CallbackRoute callback_route(const tcp::endpoint& local, const tcp::endpoint& peer) {
  return {plain(local.address()), tcp::endpoint(plain(peer.address()), callback_port)};
}

asio::awaitable<std::string> call_back(CallbackRoute route, std::string reply) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const auto deadline = Deadline::make(ex, [&sock] {
    std::error_code ignored;
    (void)sock.cancel(ignored);
  });
  const auto give_up = Clock::now() + callback_patience;
  deadline->at(give_up);
  asio::steady_timer pause(ex);
  for (;;) {
    const char* call = "socket";
    std::error_code ec = open_from(sock, route.from, call);
    if (ec) {
      co_return failure("call back failed: ", call, ec);
    }
    std::tie(ec) = co_await sock.async_connect(route.to, as_tuple);
    if (deadline->expired()) {
      co_return failure("call back failed: ", "connect",
                        std::make_error_code(std::errc::timed_out));
    }
    if (!ec) {
      break;
    }
    std::error_code ignored;
    (void)sock.close(ignored);
    if (Clock::now() + callback_pause >= give_up) {
      co_return failure("call back failed: ", "connect", ec);
    }
    pause.expires_after(callback_pause);
    (void)co_await pause.async_wait(as_tuple);
  }
  tune_connection(sock.native_handle());
  deadline->at(Clock::now() + reply_patience);
  auto [ec, sent] = co_await asio::async_write(sock, asio::buffer(reply), as_tuple);
  if (deadline->expired()) {
    co_return failure("reply not sent: ", "write", std::make_error_code(std::errc::timed_out));
  }
  if (ec) {
    co_return failure("reply not sent: ", "write", ec);
  }
  co_return "reply sent";
}
