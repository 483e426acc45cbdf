#pragma once

#include <cstddef>
#include <string_view>

/// A growing byte string. It starts on malloc'd memory, grown by realloc; once it
/// outgrows `map_threshold`, it moves once into a large reserved range of address space
/// backed by transparent huge pages, where it then grows in place: nothing is copied
/// again, a page fault brings 2 MiB at a time, and untouched room costs no memory. A
/// range that is used up is remapped larger, as realloc does with a large block; where
/// no range can be had (a `ulimit -v`), realloc goes on serving. Move-only.
class Buffer {
 public:
  /// Above this size a string is held in a reserved range.
  static constexpr std::size_t map_threshold = std::size_t{1} << 20;

  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  void append(std::string_view bytes);
  void append(char byte) { append(std::string_view(&byte, 1)); }

  /// Makes room for `n` more bytes and returns where they go; commit() then counts
  /// those that were written. Lets a read land in place, without a copy. When the string
  /// moves into a reserved range, it is placed so that the address returned lies at
  /// `phase` within a page: the kernel copies a read fastest into an address at the
  /// same offset within its page as the bytes it comes from.
  char* reserve(std::size_t n, std::size_t phase = 0);
  void commit(std::size_t n) { size_ += n; }

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void grow(std::size_t needed, std::size_t phase);
  bool map(std::size_t needed, std::size_t phase);
  std::size_t mapped_size() const { return static_cast<std::size_t>(data_ - range_) + capacity_; }
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  char* range_ = nullptr;  // the reserved range that holds data_, or nullptr for malloc
};
