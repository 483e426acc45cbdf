// Configuring with a REMOTE_SERVER_HOST: an address that no server can have is refused,
// a documentation address is warned of, any other is taken.
#include <gtest/gtest.h>

#include <string>

#include "background.h"
#include "store_files.h"

namespace {

enum class Outcome { refused, warned, taken };

struct Case {
  const char* host;
  Outcome outcome;
};

// CMake wraps its messages to fit a terminal: every run of blanks and line feeds as one
// blank, so that a message reads as one line.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

TEST(Configure, RemoteServerHostIsRefusedWarnedOfOrTaken) {
  const Case cases[] = {
      {"0.0.0.0", Outcome::refused},         {"0.12.34.56", Outcome::refused},
      {"255.255.255.255", Outcome::refused}, {"224.0.0.1", Outcome::refused},
      {"239.255.255.255", Outcome::refused}, {"192.0.2.1", Outcome::warned},
      {"198.51.100.7", Outcome::warned},     {"203.0.113.254", Outcome::warned},
      {"127.0.0.1", Outcome::taken},         {"1.0.0.1", Outcome::taken},
      {"223.255.255.255", Outcome::taken},   {"255.255.255.254", Outcome::taken},
  };
  for (const Case& c : cases) {
    const std::string host = c.host;
    SCOPED_TRACE(host);
    const TempDir build;
    Background cmake(CMAKE_COMMAND, {"-S", SOURCE_DIR, "-B", build.path(), "-DCLIENT_SERVER=OFF",
                                     "-DBUILD_TESTING=OFF", "-DREMOTE_SERVER_HOST=" + host});
    const int status = cmake.stop(0, std::chrono::seconds(60));
    const std::string err = unwrapped(cmake.log());
    const std::string out = unwrapped(cmake.output());
    const bool refusal = err.find(
                             "REMOTE_SERVER_HOST must be an address that a transaction "
                             "server can have, not '" +
                             host + "'") != std::string::npos;
    const bool warning =
        err.find("will dial " + host + ":8000, an address reserved for documentation") !=
        std::string::npos;
    switch (c.outcome) {
      case Outcome::refused:
        EXPECT_EQ(status, 1) << err;
        EXPECT_TRUE(refusal) << err;
        break;
      case Outcome::warned:
        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(warning) << err;
        break;
      case Outcome::taken:
        EXPECT_EQ(status, 0) << err;
        EXPECT_FALSE(warning) << err;
        EXPECT_NE(out.find("client-remote will dial " + host + ":8000 "), std::string::npos) << out;
        break;
    }
    if (c.outcome != Outcome::refused) {
      EXPECT_FALSE(refusal) << err;
    }
  }
}

}  // namespace
