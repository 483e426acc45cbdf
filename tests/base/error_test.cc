/*
 * Compares whole error lines with their expected text, for socket failures, failed reads and the
 * end of input. Each socket line gives the operation, the address, the call that failed and the
 * reason, in that order.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorLines, NetworkFailures) {
  struct Case {
    std::string_view op, address;
    SysError err;
    std::string_view line;
  };
  // Operation and call are separate because one operation makes several calls: a dial can fail in
  // socket as well as in connect.
  const Case cases[] = {
      {"dial",
       "127.0.0.1:8000",
       {"connect", ECONNREFUSED},
       "dial tcp 127.0.0.1:8000: connect: connection refused\n"},
      {"dial",
       "192.0.2.1:8000",
       {"connect", ENETUNREACH},
       "dial tcp 192.0.2.1:8000: connect: network is unreachable\n"},
      {"listen",
       "127.0.0.1:9000",
       {"bind", EADDRINUSE},
       "listen tcp 127.0.0.1:9000: bind: address already in use\n"},
      {"listen", ":9000", {"bind", EADDRINUSE}, "listen tcp :9000: bind: address already in use\n"},
      {"accept",
       "127.0.0.1:9000",
       {"accept", EMFILE},
       "accept tcp 127.0.0.1:9000: accept: too many open files\n"},
      {"dial",
       "127.0.0.1:8000",
       {"socket", EACCES},
       "dial tcp 127.0.0.1:8000: socket: permission denied\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net_error_line(c.op, c.address, c.err), c.line);
  }
}

TEST(ErrorLines, ReadFailures) {
  // For a stream, the failed call itself opens the line.
  EXPECT_EQ(stream_error_line("/dev/stdin", {"read", EISDIR}), "read /dev/stdin: is a directory\n");
  EXPECT_EQ(stream_error_line("/dev/stdin", {"read", EBADF}),
            "read /dev/stdin: bad file descriptor\n");
  EXPECT_EQ(eof_error_line, "EOF\n");
}

TEST(ErrorLines, ReasonsAreLowerCaseAndNeverEmpty) {
  EXPECT_EQ(reason(EIO), "input/output error");
  // No errno has this value, so the reason must fall back on the number.
  EXPECT_EQ(reason(100000), "unknown error 100000");
}

}  // namespace
