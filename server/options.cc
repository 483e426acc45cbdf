#include "options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

// 224.0.0.0/4 and 255.255.255.255 name no host: a listener bound there takes no
// connection.
bool is_multicast(std::uint32_t host) {
  return host >> 28 == 0xE;
}
constexpr std::uint32_t broadcast = 0xFFFFFFFF;

}  // namespace

ParsedOptions parse_options(int argc, const char* const* argv) {
  ParsedOptions p;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      p.options.help = true;
      continue;
    }
    if (arg == "--version") {
      p.options.version = true;
      continue;
    }
    if (arg != "--listen" && arg != "--db" && arg != "--threads") {
      p.error = "unknown option '" + std::string(arg) + "'";
      return p;
    }
    if (i + 1 == argc) {
      p.error = std::string(arg) + " needs a value";
      return p;
    }
    const std::string_view value = argv[++i];
    if (arg == "--db") {
      if (value.empty()) {
        p.error = "--db needs a file name";
        return p;
      }
      p.options.db_path = value;
      continue;
    }
    if (arg == "--threads") {
      unsigned n = 0;
      const char* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, n);
      if (value.empty() || ptr != end || ec != std::errc() || n > max_threads) {
        p.error = "--threads wants a number from 0 to " + std::to_string(max_threads) + ", not '" +
                  std::string(value) + "'";
        return p;
      }
      p.options.threads = n;
      continue;
    }
    const auto ep = parse_endpoint(value);
    if (!ep) {
      p.error = "--listen wants HOST:PORT with a numeric IPv4 host, such as 127.0.0.1:8000, not '" +
                std::string(value) + "'";
      return p;
    }
    if (!ep->any && (is_multicast(ep->host) || ep->host == broadcast)) {
      p.error = "--listen wants an address of this host, not the multicast or broadcast address '" +
                std::string(value) + "'";
      return p;
    }
    p.options.listen = *ep;
    p.options.listen_text = value;
  }
  return p;
}

unsigned loops_for(unsigned threads, unsigned cpus) {
  if (threads > 0) {
    return threads;
  }
  return std::clamp(cpus, 1U, max_auto_threads);
}
