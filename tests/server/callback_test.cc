#include "callback.h"

#include <gtest/gtest.h>

namespace {

using asio::ip::make_address;
using asio::ip::tcp;

struct RouteCase {
  const char* local;
  const char* peer;
  const char* from;
  const char* to;
};

TEST(CallbackRoute, FromTheAddressReachedToThePeersCallbackPort) {
  const RouteCase cases[] = {
      {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
      {"::ffff:127.0.0.3", "::ffff:127.0.0.9", "127.0.0.3", "127.0.0.9"},
      {"::1", "::1", "::1", "::1"},
      {"10.1.2.3", "192.0.2.7", "10.1.2.3", "192.0.2.7"},
  };
  for (const RouteCase& c : cases) {
    const CallbackRoute r = callback_route(tcp::endpoint(make_address(c.local), 8000),
                                           tcp::endpoint(make_address(c.peer), 41234));
    EXPECT_EQ(r.from, make_address(c.from)) << c.local;
    EXPECT_EQ(r.to, tcp::endpoint(make_address(c.to), 9000)) << c.peer;
  }
}

}  // namespace
