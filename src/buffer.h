#pragma once

#include <cstddef>
#include <string_view>

/// A growing byte string on malloc'd memory. Growth goes through realloc, which the C
/// library serves for large blocks by remapping pages rather than copying them, so a
/// message of any size is held once and never twice during a resize. Move-only.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  void append(std::string_view bytes);
  void append(char byte) { append(std::string_view(&byte, 1)); }

  /// Makes room for `n` more bytes and returns where they go; commit() then counts
  /// those that were written. Lets a read land in place, without a copy.
  char* reserve(std::size_t n);
  void commit(std::size_t n) { size_ += n; }

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(std::size_t needed);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
