#include "input.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "utf8.h"

Input::Input(int fd, std::string_view name, std::size_t buffer_size)
    : fd_(fd),
      name_(name),
      terminal_(::isatty(fd) == 1),
      size_(std::max(buffer_size, min_buffer_size)),
      buf_(new char[size_]) {}

Result<std::size_t> Input::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == size_) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      return {static_cast<std::size_t>(n), {}};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Another program left the descriptor non-blocking: wait for input as a blocking read would.
      pollfd want{fd_, POLLIN, 0};
      ::poll(&want, 1, -1);
      continue;
    }
    return {0, {"read", errno}};
  }
}

void Input::read_line(Buffer& to) {
  for (;;) {
    std::string_view rest = buffered();
    if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      to.append(rest.substr(0, lf));
      begin_ += lf + 1;
      return;
    }
    to.append(rest);
    begin_ = end_;
    if (auto [n, err] = fill(); n == 0 || err) {
      return;
    }
  }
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
