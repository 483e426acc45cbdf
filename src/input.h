#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "buffer.h"
#include "error.h"

/// A single-letter answer: the character read, or why not one byte could be had.
struct Letter {
  char32_t ch = 0;
  bool eof = false;
  SysError err;
};

/// The user's answers, read through one buffer for the whole dialogue, so that answers
/// that arrive together (a pipe, a paste) each land at their own prompt. End of input is
/// not remembered: every prompt that needs bytes reads again.
class Input {
 public:
  /// A pipe hands over at most this much per read by default.
  static constexpr std::size_t default_buffer_size = std::size_t{64} * 1024;
  /// Enough for any one UTF-8 character.
  static constexpr std::size_t min_buffer_size = 4;

  /// Reads `fd`, which error lines call `name`, through a buffer of `buffer_size` bytes
  /// (at least min_buffer_size). On a terminal, the letter prompts drop the rest of a
  /// typed line without reading again.
  Input(int fd, std::string_view name, std::size_t buffer_size = default_buffer_size);

  std::string_view name() const { return name_; }

  /// Appends one line to `to`, without its line feed: through the next line feed, or up
  /// to the end of input. A failed read ends the line quietly with what came before it.
  void read_line(Buffer& to);

  /// Reads one UTF-8 character and then drops the rest of its line through the line feed.
  Letter read_letter();

 private:
  /// Reads at most `n` bytes into `to`, waiting for them as a blocking read would.
  /// Returns the count, 0 at the end of input.
  Result<std::size_t> read_some(char* to, std::size_t n);
  /// Reads more bytes behind those buffered. Returns the count, 0 at the end of input.
  Result<std::size_t> fill();
  void drop_rest_of_line();
  /// Makes the `n` bytes at `bytes` all that is buffered, widening the buffer if need be.
  void keep(const char* bytes, std::size_t n);
  std::string_view buffered() const { return {buf_.get() + begin_, end_ - begin_}; }

  int fd_;
  std::string_view name_;
  bool terminal_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t taken_ = 0;  // bytes read from fd_ so far
};
