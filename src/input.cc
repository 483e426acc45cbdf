#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io.h"
#include "utf8.h"

namespace {

constexpr int long_line_pipe_size = 1 << 20;
constexpr std::size_t long_read_size = long_line_pipe_size;

}  // namespace

Input::Input(int fd, std::string_view name, std::size_t buffer_size)
    : fd_(fd),
      name_(name),
      terminal_(::isatty(fd) == 1),
      size_(std::max(buffer_size, min_buffer_size)),
      buf_(new char[size_]) {}

Result<std::size_t> Input::read_some(char* to, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, to, n);
    if (got >= 0) {
      taken_ += static_cast<std::size_t>(got);
      return {static_cast<std::size_t>(got), {}};
    }
    if (!wait_to_retry(fd_, POLLIN)) {
      return {0, {"read", errno}};
    }
  }
}

Result<std::size_t> Input::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == size_) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = read_some(buf_.get() + end_, size_ - end_);
  end_ += got.value;
  return got;
}

void Input::read_line(Buffer& to) {
  std::string_view rest = buffered();
  if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
    to.append(rest.substr(0, lf));
    begin_ += lf + 1;
    return;
  }
  to.append(rest);
  begin_ = end_ = 0;
  // Reads land straight in the answer, so that a long one is copied once. What follows
  // its line feed goes back to the buffer for the next prompts.
  for (std::size_t chunk = size_;;) {
    // A file, or a pipe fed in whole pages, holds byte `taken_` at that offset in its page.
    char* at = to.reserve(chunk, taken_);
    auto [n, err] = read_some(at, chunk);
    if (n == 0 || err) {
      return;
    }
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', n));
    if (lf == nullptr) {
      to.commit(n);
      if (chunk == size_ && n == size_) {
        // A long answer: a wider pipe lets the writer run further ahead, and larger
        // reads take fewer calls and wake-ups to drain it. The widening fails
        // harmlessly on anything but a pipe.
        (void)::fcntl(fd_, F_SETPIPE_SZ, long_line_pipe_size);
        chunk = long_read_size;
      }
      continue;
    }
    const auto line_part = static_cast<std::size_t>(lf - at);
    keep(lf + 1, n - line_part - 1);
    to.commit(line_part);
    return;
  }
}

void Input::keep(const char* bytes, std::size_t n) {
  if (n > size_) {
    // Only a long read can bring more than the buffer holds.
    buf_ = std::make_unique_for_overwrite<char[]>(n);
    size_ = n;
  }
  std::memcpy(buf_.get(), bytes, n);
  begin_ = 0;
  end_ = n;
}

Letter Input::read_letter() {
  if (begin_ == end_) {
    auto [n, err] = fill();
    if (err) {
      return {0, false, err};
    }
    if (n == 0) {
      return {0, true, {}};
    }
  }
  Decoded d = decode_utf8(buffered());
  while (d.size == 0) {
    // The bytes so far begin a longer character; its remaining bytes decide it, and
    // if they never come, the first byte stands alone as an invalid one.
    if (auto [n, err] = fill(); n == 0 || err) {
      d = {replacement_character, 1};
      break;
    }
    d = decode_utf8(buffered());
  }
  begin_ += d.size;
  if (d.ch != U'\n') {
    drop_rest_of_line();
  }
  return {d.ch, false, {}};
}

void Input::drop_rest_of_line() {
  for (;;) {
    std::string_view rest = buffered();
    if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      begin_ += lf + 1;
      return;
    }
    begin_ = end_;
    // On a terminal one read holds the whole typed line; reading again would wait for
    // the next line, or for ever after a line ended by Ctrl-D.
    if (terminal_) {
      return;
    }
    if (auto [n, err] = fill(); n == 0 || err) {
      return;
    }
  }
}
