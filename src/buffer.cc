#include "buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Address space, not memory: only the pages written to are ever backed. Where the
// system refuses this much, a half is tried, and so on down to what is needed.
constexpr std::size_t first_reservation = std::size_t{64} << 30;

[[noreturn]] void out_of_memory() {
  static constexpr std::string_view text = "out of memory\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

// Maps `size` bytes of address space, starting on a huge-page boundary so that the
// kernel can back it with huge pages from its first byte, and asks for them. Returns
// nullptr when the system refuses.
char* map_range(std::size_t size) {
  void* p = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  auto* base = static_cast<char*>(p);
  const std::size_t head =
      (huge_page - reinterpret_cast<std::uintptr_t>(base) % huge_page) % huge_page;
  char* range = base + head;
  if (head > 0) {
    (void)::munmap(base, head);
  }
  (void)::munmap(range + size, huge_page - head);
  // Without huge pages (switched off, or none to be had) the range still works.
  (void)::madvise(range, size, MADV_HUGEPAGE);
  return range;
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      range_(std::exchange(other.range_, nullptr)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    range_ = std::exchange(other.range_, nullptr);
  }
  return *this;
}

Buffer::~Buffer() {
  release();
}

void Buffer::release() {
  if (range_ != nullptr) {
    (void)::munmap(range_, mapped_size());
  } else {
    std::free(data_);
  }
}

void Buffer::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* Buffer::reserve(std::size_t n, std::size_t phase) {
  if (capacity_ - size_ < n) {
    grow(size_ + n, phase);
  }
  return data_ + size_;
}

void Buffer::grow(std::size_t needed, std::size_t phase) {
  if (range_ == nullptr && needed > map_threshold && map(needed, phase)) {
    return;
  }
  // Doubling keeps appends linear; untouched capacity costs address space, not memory.
  std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < needed) {
    capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  }
  if (range_ != nullptr) {
    // A range that is used up grows where it lies if it can, else it moves, as realloc
    // moves a large block: the kernel moves its pages, not their bytes.
    const auto offset = static_cast<std::size_t>(data_ - range_);
    void* moved = ::mremap(range_, mapped_size(), offset + capacity, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      out_of_memory();
    }
    range_ = static_cast<char*>(moved);
    data_ = range_ + offset;
  } else {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) {
      out_of_memory();
    }
    data_ = static_cast<char*>(grown);
  }
  capacity_ = capacity;
}

// Moves the string into a reserved range with room for at least twice `needed`.
// Returns false when the system refuses; the string then stays where it is.
bool Buffer::map(std::size_t needed, std::size_t phase) {
  const std::size_t least = needed > SIZE_MAX / 4 ? needed : 2 * needed;
  // Where the string starts in the range puts its end, the next byte, at `phase`.
  const std::size_t offset = (phase - size_) % page;
  for (std::size_t size = first_reservation; size >= offset + least; size /= 2) {
    if (char* range = map_range(size)) {
      if (size_ > 0) {
        std::memcpy(range + offset, data_, size_);
      }
      std::free(data_);
      range_ = range;
      data_ = range + offset;
      capacity_ = size - offset;
      return true;
    }
  }
  return false;
}
