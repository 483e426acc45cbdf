#include "buffer.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

[[noreturn]] void out_of_memory() {
  static constexpr std::string_view text = "out of memory\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() {
  std::free(data_);
}

void Buffer::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* Buffer::reserve(std::size_t n) {
  if (capacity_ - size_ < n) {
    grow(size_ + n);
  }
  return data_ + size_;
}

void Buffer::grow(std::size_t needed) {
  // Doubling keeps appends linear; untouched capacity costs address space, not memory.
  std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < needed) {
    capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  }
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) {
    out_of_memory();
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}
