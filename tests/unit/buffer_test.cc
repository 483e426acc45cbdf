#include "buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace {

TEST(Buffer, GrowsAcrossManyAppendsAndMoves) {
  Buffer b;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    b.append(static_cast<char>('a' + i % 26));
    b.append("xy");
    expected += static_cast<char>('a' + i % 26);
    expected += "xy";
  }
  Buffer moved = std::move(b);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is checked
}

TEST(Buffer, KeepsEveryByteAcrossTheMoveIntoAReservedRange) {
  // A pattern that no period of a power of two repeats, so a misplaced block shows.
  auto byte_at = [](std::size_t i) { return static_cast<char>(i * 7 % 251); };
  Buffer b;
  std::size_t size = 0;
  const std::size_t chunk = 100'000;
  bool phased = false;
  while (size < 6 * Buffer::map_threshold) {
    const bool moves = size + chunk > Buffer::map_threshold && !phased;
    char* at = b.reserve(chunk, size + 1000);
    if (moves) {
      // The move into a reserved range puts the next byte at the phase asked for.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 4096, (size + 1000) % 4096);
      phased = true;
    }
    for (std::size_t i = 0; i < chunk; ++i) {
      at[i] = byte_at(size + i);
    }
    b.commit(chunk);
    size += chunk;
  }
  b.append("end");
  Buffer moved = std::move(b);
  ASSERT_EQ(moved.size(), size + 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < size; ++i) {
    wrong += moved.view()[i] != byte_at(i) ? 1u : 0u;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(moved.view().substr(size), "end");
}

// In a child process, so that its address-space limit binds nothing else.
TEST(Buffer, GrowsUnderAnAddressSpaceLimitAndBeyondItsFirstRange) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto vm_size = [] {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
          return std::stoul(line.substr(7)) * 1024;
        }
      }
      return 0ul;
    };
    auto byte_at = [](std::size_t i) { return static_cast<char>(i * 7 % 251); };
    // Room for a small range only: a reservation of gigabytes is refused.
    rlimit limit{vm_size() + (std::size_t{16} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      ::_exit(2);
    }
    Buffer b;
    std::string chunk(65'536, '\0');
    auto fill_to = [&](std::size_t size) {
      while (b.size() < size) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          chunk[i] = byte_at(b.size() + i);
        }
        b.append(chunk);
      }
    };
    fill_to(4 << 20);
    // With the limit lifted, the range that was enough must grow.
    limit.rlim_cur = RLIM_INFINITY;
    (void)::setrlimit(RLIMIT_AS, &limit);
    fill_to(40 << 20);
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b.view()[i] != byte_at(i)) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
