/*
 * Checks parse_endpoint against accepted and refused texts, partly at compile time.
 */
#include "endpoint.h"

#include <gtest/gtest.h>

namespace {

// Compiles only if parse_endpoint works in a constant expression; the first octet, 127 or 0x7F,
// lands in the highest byte.
static_assert(parse_endpoint("127.0.0.1:8000") == Endpoint{false, 0x7F000001, 8000});
static_assert(parse_endpoint(":9000") == Endpoint{true, 0, 9000});

TEST(ParseEndpoint, Valid) {
  struct Case {
    std::string_view text;
    Endpoint ep;
  };
  const Case cases[] = {
      {"127.0.0.1:8000", {false, 0x7F000001, 8000}},
      {"192.0.2.1:8000", {false, 0xC0000201, 8000}},
      {"0.0.0.0:1", {false, 0, 1}},
      {"255.255.255.255:65535", {false, 0xFFFFFFFF, 65535}},
      {":9000", {true, 0, 9000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_endpoint(c.text), c.ep) << c.text;
  }
}

TEST(ParseEndpoint, Invalid) {
  // Among the faults: a missing part, a port of 0 or past 65535, leading zeros, too few or too
  // many octets, host names and IPv6.
  for (std::string_view text :
       {"", ":", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:08000",
        "127.0.0.1:80a", "256.0.0.1:80", "127.0.0:80", "127.0.0.1.5:80", "127..0.1:80",
        "127.0.0.01:80", "localhost:8000", "example.com:80", "[::1]:80", "1.2.3.-4:80",
        "127.0.0.1:-80", " 127.0.0.1:80"}) {
    EXPECT_EQ(parse_endpoint(text), std::nullopt) << text;
  }
}

}  // namespace
