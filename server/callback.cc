#include "callback.h"

#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "error.h"
#include "net.h"
#include "protocol.h"
#include "watchdog.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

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

std::string failure(const char* what, const char* call, const std::error_code& ec) {
  return std::string(what) + call + ": " + reason(ec.value());
}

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

// Connects `sock` along `route`, trying again every callback_pause while the client is
// not listening yet or no socket is to be had, as long as a try can end before
// `give_up`. Returns the last failure, or none once connected.
asio::awaitable<Failure> connect(tcp::socket& sock, const CallbackRoute& route,
                                 Clock::time_point give_up) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Failure f = open_from(sock, route.from);
    if (f.lasting) {
      co_return f;
    }
    if (!f.ec) {
      std::tie(f.ec) = co_await sock.async_connect(route.to, as_tuple);
      if (!f.ec) {
        co_return Failure{};
      }
      f.call = "connect";
      std::error_code ignored;
      (void)sock.close(ignored);
    }
    if (Clock::now() + callback_pause >= give_up) {
      co_return f;
    }
    pause.expires_after(callback_pause);
    if (auto [ec] = co_await pause.async_wait(as_tuple); ec) {
      co_return f;  // cancelled: the time is up
    }
  }
}

}  // namespace

bool out_of_resources(const std::error_code& ec) {
  const int e = ec.value();
  // Asio words system errors in a category of its own, not std::system_category().
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

CallbackRoute callback_route(const tcp::endpoint& local, const tcp::endpoint& peer) {
  return {unmapped(local.address()), tcp::endpoint(unmapped(peer.address()), callback_port)};
}

asio::awaitable<std::string> call_back(CallbackRoute route, std::string reply) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket sock(co_await asio::this_coro::executor);
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  const Clock::time_point give_up = Clock::now() + callback_patience;
  const auto connected = co_await (connect(sock, route, give_up) || watchdog(give_up));
  if (connected.index() == 1) {
    co_return failure("call back failed: ", "connect", timed_out);
  }
  if (const Failure& f = std::get<0>(connected); f.ec) {
    co_return failure("call back failed: ", f.call, f.ec);
  }
  tune_connection(sock.native_handle());
  const Clock::time_point write_limit = Clock::now() + reply_patience;
  const auto written =
      co_await (asio::async_write(sock, asio::buffer(reply), as_tuple) || watchdog(write_limit));
  if (written.index() == 1) {
    co_return failure("reply not sent: ", "write", timed_out);
  }
  if (const auto& [ec, sent] = std::get<0>(written); ec) {
    co_return failure("reply not sent: ", "write", ec);
  }
  co_return "reply sent";
}
