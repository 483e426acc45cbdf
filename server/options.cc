/*
 * Reads the arguments once, left to right, over the defaults in Options; the first bad one ends
 * the parse with its message, and a repeated option replaces the earlier value.
 */
#include "options.h"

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
      // Parsing goes on, so a bad argument after this one is still an error.
      p.options.help = true;
      continue;
    }
    if (arg == "--version") {
      p.options.version = true;
      continue;
    }
    if (arg != "--listen" && arg != "--db") {
      p.error = "unknown option '" + std::string(arg) + "'";
      return p;
    }
    if (i + 1 == argc) {
      p.error = std::string(arg) + " needs a value";
      return p;
    }
    const std::string_view value = argv[++i];
    if (arg == "--db") {
      // An empty path would select the in-memory store, and the transactions would be gone at
      // exit.
      if (value.empty()) {
        p.error = "--db needs a file name";
        return p;
      }
      p.options.db_path = value;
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
