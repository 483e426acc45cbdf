// Sends arbitrary bytes as the server's reply, split at arbitrary points, and checks
// that exactly the prefix and the reply through its first line feed are printed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fds.h"
#include "reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: a count of split points, the split lengths, then the reply bytes.
  if (size == 0) {
    return 0;
  }
  std::size_t splits = data[0] % 8;
  std::size_t at = 1;
  std::vector<std::size_t> lengths;
  for (; splits > 0 && at < size; --splits, ++at) {
    lengths.push_back(1 + data[at] % 64);
  }
  const std::string reply(reinterpret_cast<const char*>(data) + at, size - at);

  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t len : lengths) {
    if (from < reply.size()) {
      pieces.push_back(reply.substr(from, len));
      from += len;
    }
  }
  if (from < reply.size()) {
    pieces.push_back(reply.substr(from));
  }

  PieceFeed peer(pieces);
  Fd out = empty_file();
  if (relay_reply(peer.get(), out.get())) {
    std::abort();
  }

  const std::size_t lf = reply.find('\n');
  const std::string want =
      "Message from server: " + reply.substr(0, lf == std::string::npos ? lf : lf + 1);
  if (contents(out.get()) != want) {
    std::abort();
  }
  return 0;
}
