#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// A TCP endpoint: a numeric IPv4 host and a port, or a port on every local address.
struct Endpoint {
  bool any = false;
  std::uint32_t host = 0;  // IPv4 address in host byte order; unused when `any`
  std::uint16_t port = 0;

  friend constexpr bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// Parses "a.b.c.d:port", or ":port" for every local address. No name is looked up:
/// anything else, leading zeros and port 0 included, gives nothing.
constexpr std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // Reads a decimal number of at most `max`, without sign or leading zero.
  auto number = [](std::string_view digits, std::uint32_t max) -> std::optional<std::uint32_t> {
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= max ? std::optional(value) : std::nullopt;
  };

  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = number(text.substr(colon + 1), 65535);
  if (!port || *port == 0) {
    return std::nullopt;
  }
  Endpoint ep;
  ep.port = static_cast<std::uint16_t>(*port);
  std::string_view host = text.substr(0, colon);
  if (host.empty()) {
    ep.any = true;
    return ep;
  }
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    const auto octet = number(host.substr(0, dot), 255);
    if (!octet) {
      return std::nullopt;
    }
    ep.host = (ep.host << 8) | *octet;
    host.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return ep;
}
