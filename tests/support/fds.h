#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"

/// An in-memory file holding `bytes`, read from its start.
Fd file_with(std::string_view bytes);

/// An empty in-memory file to write into.
inline Fd empty_file() {
  return file_with({});
}

/// Everything written into the in-memory file `fd`.
std::string contents(int fd);

/// The device and inode of what `fd` is open on, as systemd names a stream in
/// $JOURNAL_STREAM: "DEVICE:INODE".
std::string stream_id(int fd);

/// A socket whose reads return `pieces` one at a time, as a pipe fed piece by piece
/// would, and then the end of input; a read shorter than its piece loses the rest, so
/// keep pieces within one read's size. A thread feeds them, so pieces may add up to more
/// than a socket buffer holds.
class PieceFeed {
 public:
  explicit PieceFeed(std::vector<std::string> pieces);
  ~PieceFeed();
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  int get() const { return read_.get(); }

 private:
  Fd read_;
  std::thread writer_;
};
