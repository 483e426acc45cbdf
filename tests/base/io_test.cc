// Writing all of a buffer through a pipe or socket that takes a few bytes at a time. The
// test binary wraps writev and send (-Wl,--wrap=...): while a test asks for it, each
// call takes at most a few bytes, and some fail first as interrupted or as would block,
// as a slow reader and signals make them do.
#include "io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <thread>

#include "fds.h"
#include "net.h"

namespace {

// How many bytes a wrapped call takes at most; zero: the call as the system makes it.
thread_local std::size_t take_at_most = 0;
thread_local unsigned wrapped_calls = 0;

// While it lives, writev and send on this thread take at most `bytes` a call.
class FewBytesAtATime {
 public:
  explicit FewBytesAtATime(std::size_t bytes) {
    take_at_most = bytes;
    wrapped_calls = 0;
  }
  ~FewBytesAtATime() { take_at_most = 0; }
  FewBytesAtATime(const FewBytesAtATime&) = delete;
  FewBytesAtATime& operator=(const FewBytesAtATime&) = delete;
};

// The error that the next wrapped call fails with before it writes anything, if any:
// one call in three is interrupted, and, where `would_block` is a failure the caller
// handles, one in three finds no room.
int injected_error(bool would_block) {
  switch (wrapped_calls++ % 3) {
    case 0:
      return EINTR;
    case 1:
      return would_block ? EAGAIN : 0;
    default:
      return 0;
  }
}

// `size` bytes of every value, NUL included, each run starting elsewhere.
std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 7 + seed) % 256);
  }
  return out;
}

}  // namespace

// The linker names the wrapper and the wrapped call so: reserved names, on purpose.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" ssize_t __real_writev(int fd, const iovec* iov, int count);
extern "C" ssize_t __wrap_writev(int fd, const iovec* iov, int count) {
  if (take_at_most == 0) {
    return __real_writev(fd, iov, count);
  }
  if (const int e = injected_error(true); e != 0) {
    errno = e;
    return -1;
  }
  std::array<iovec, 8> few{};
  std::size_t room = take_at_most;
  int taken = 0;
  for (int i = 0; i < count && room > 0 && taken < static_cast<int>(few.size()); ++i) {
    const std::size_t len = std::min(iov[i].iov_len, room);
    few[static_cast<std::size_t>(taken++)] = {iov[i].iov_base, len};
    room -= len;
  }
  return __real_writev(fd, few.data(), taken);
}

extern "C" ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
  if (take_at_most == 0) {
    return __real_send(fd, buf, len, flags);
  }
  if (const int e = injected_error(false); e != 0) {
    errno = e;
    return -1;
  }
  return __real_send(fd, buf, std::min(len, take_at_most), flags);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

struct Split {
  std::size_t first;
  std::size_t second;
  std::size_t take;
};

constexpr Split splits[] = {
    {0, 0, 3},     {10, 0, 3},      {0, 10, 3},   {1, 1, 1},       {1000, 1000, 7},
    {5, 3000, 64}, {3000, 1, 1000}, {64, 64, 64}, {100, 50, 4096},
};

TEST(WriteAll, WritesEveryByteOfBothPartsInOrderAPieceAtATime) {
  for (const Split& s : splits) {
    const std::string first = bytes(s.first, 1);
    const std::string second = bytes(s.second, 2);
    const Fd file = empty_file();
    SysError err;
    {
      const FewBytesAtATime slow(s.take);
      err = write_all(file.get(), first, second);
    }
    EXPECT_FALSE(err) << err.call << " " << err.code;
    EXPECT_EQ(contents(file.get()), first + second)
        << s.first << " + " << s.second << ", " << s.take << " at a time";
  }
}

TEST(SendAll, SendsEveryByteInOrderAPieceAtATime) {
  for (const Split& s : splits) {
    const std::string sent = bytes(s.first + s.second, 3);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const Fd ours(pair[0]);
    const Fd theirs(pair[1]);
    // Each small send takes a buffer of its own on the other side: read as it comes.
    std::string received;
    std::thread reader([&theirs, &received] {
      char buf[4096];
      for (ssize_t n; (n = ::recv(theirs.get(), buf, sizeof buf, 0)) > 0;) {
        received.append(buf, static_cast<std::size_t>(n));
      }
    });
    SysError err;
    {
      const FewBytesAtATime slow(s.take);
      err = send_all(ours.get(), sent);
    }
    EXPECT_FALSE(err) << err.call << " " << err.code;
    EXPECT_EQ(::shutdown(ours.get(), SHUT_WR), 0);
    reader.join();
    EXPECT_EQ(received, sent) << sent.size() << " bytes, " << s.take << " at a time";
  }
}

}  // namespace
