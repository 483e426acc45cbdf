// Linked into a build of transaction-server for its tests: an allocation through
// operator new fails with std::bad_alloc, as under memory pressure, whenever its size
// lies in the range that $TEST_FAILING_NEW gives as "MIN-MAX" (bytes). The server's
// own build has no such point.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

std::pair<std::size_t, std::size_t> failing_sizes() {
  const char* range = std::getenv("TEST_FAILING_NEW");
  if (range == nullptr) {
    return {1, 0};  // empty
  }
  char* end = nullptr;
  const std::size_t min = std::strtoull(range, &end, 10);
  const std::size_t max = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : min;
  return {min, max};
}

}  // namespace

void* operator new(std::size_t size) {
  // Read once; neither getenv nor strtoull allocates.
  static const std::pair<std::size_t, std::size_t> failing = failing_sizes();
  void* p =
      size >= failing.first && size <= failing.second ? nullptr : std::malloc(size ? size : 1);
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
