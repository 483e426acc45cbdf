// Linked into a build of transaction-server for its tests, allocations that fail as
// under memory pressure; the server's own build has no such point.
//  - $TEST_FAILING_NEW="MIN-MAX" (bytes): operator new throws std::bad_alloc for every
//    size in that range.
//  - $TEST_FAILING_FRAMES="N:K": once the N-th connection is accepted, by any event
//    loop, the next K aligned allocations of the thread that accepted it (where Asio
//    takes its coroutine frames and operations) fail; K = 0 fails all of them from then
//    on. Built with -Wl,--wrap=accept,--wrap=aligned_alloc.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// "A-B" or "A:B" as two numbers; the second is the first when it is missing.
std::pair<std::size_t, std::size_t> two_numbers(const char* name, std::size_t if_unset_first,
                                                std::size_t if_unset_second) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return {if_unset_first, if_unset_second};
  }
  char* end = nullptr;
  const std::size_t first = std::strtoull(text, &end, 10);
  const bool second_given = *end == '-' || *end == ':';
  return {first, second_given ? std::strtoull(end + 1, nullptr, 10) : first};
}

// Read once each; neither getenv nor strtoull allocates.
const std::pair<std::size_t, std::size_t>& failing_sizes() {
  static const auto sizes = two_numbers("TEST_FAILING_NEW", 1, 0);
  return sizes;
}

const std::pair<std::size_t, std::size_t>& failing_frames() {
  static const auto frames = two_numbers("TEST_FAILING_FRAMES", 0, 0);
  return frames;
}

std::atomic<std::size_t> accepted{0};      // by every loop's thread
thread_local bool frames_failing = false;  // on this thread
thread_local std::size_t frames_left = 0;  // to fail, when not all

}  // namespace

void* operator new(std::size_t size) {
  const auto [min, max] = failing_sizes();
  void* p = size >= min && size <= max ? nullptr : std::malloc(size ? size : 1);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}

// The linker's --wrap gives these their names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

int __real_accept(int fd, sockaddr* addr, socklen_t* len);
void* __real_aligned_alloc(std::size_t align, std::size_t size);

int __wrap_accept(int fd, sockaddr* addr, socklen_t* len) {
  const int got = __real_accept(fd, addr, len);
  const auto [after, count] = failing_frames();
  // Only the count is shared: the one thread that takes the N-th sets its own failing.
  if (got >= 0 && after > 0 && accepted.fetch_add(1, std::memory_order_relaxed) + 1 == after) {
    frames_failing = true;
    frames_left = count;
  }
  return got;
}

void* __wrap_aligned_alloc(std::size_t align, std::size_t size) {
  if (frames_failing) {
    if (frames_left > 0 && --frames_left == 0) {
      frames_failing = false;
    }
    return nullptr;
  }
  return __real_aligned_alloc(align, size);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)
