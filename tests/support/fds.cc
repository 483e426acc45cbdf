#include "fds.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

Fd file_with(std::string_view bytes) {
  Fd fd(::memfd_create("test", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

std::string contents(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string stream_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return "";
  }
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

PieceFeed::PieceFeed(std::vector<std::string> pieces) {
  // A sequenced-packet socket keeps the boundaries between writes, so each read sees
  // exactly one piece; an empty piece would read as the end, so none is sent.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  read_.reset(pair[0]);
  writer_ = std::thread([write_end = Fd(pair[1]), pieces = std::move(pieces)] {
    for (const std::string& piece : pieces) {
      if (!piece.empty() && ::send(write_end.get(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
        return;  // the reader has gone
      }
    }
  });
}

PieceFeed::~PieceFeed() {
  read_.reset();
  writer_.join();
}
