/* The floor of a huge answer: what the machine needs to take a submit whose answers do
 * not fit any ordinary buffer. Reads all of standard input with read(), piped or from a
 * file, into one reserved range of address space backed by transparent huge pages, which
 * it fills from its start, so nothing ever moves; then takes the four fields and the two
 * letters from it and sends the request line to 127.0.0.1:8000 with one writev that
 * points into that range, so that every byte is copied in once and out once. A pipe on
 * standard input is widened to 1 MiB, as the client widens it for a long answer.
 * Statically linked, and it checks nothing that a benchmark does not need.
 * The range starts on a huge page, so each read lands at the same offset within its page
 * as the bytes it comes from (the file's offset, or the count read from a pipe fed in
 * whole pages), as the client places its reads. OFFSET moves the range that many bytes
 * further, to show what that placement saves.
 *   line_floor [OFFSET] <ANSWERS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

enum { read_size = 1 << 20 };
static const size_t huge = (size_t)2 << 20;
static const size_t reservation = (size_t)64 << 30;

/* The next line of [*at, end), without its line feed; *at moves past it. */
static struct iovec next_line(char** at, char* end) {
  char* lf = memchr(*at, '\n', (size_t)(end - *at));
  struct iovec line = {*at, (size_t)((lf ? lf : end) - *at)};
  *at = lf ? lf + 1 : end;
  return line;
}

int main(int argc, char** argv) {
  char* base = mmap(NULL, reservation + huge, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    perror("line_floor: mmap");
    return 1;
  }
  char* start = (char*)(((size_t)base + huge - 1) & ~(huge - 1));
  madvise(start, reservation, MADV_HUGEPAGE);
  char* buf = start + (argc > 1 ? (size_t)atol(argv[1]) % huge : 0);
  /* A wider pipe takes fewer wake-ups to drain; on a file this fails harmlessly. */
  (void)fcntl(0, F_SETPIPE_SZ, read_size);
  size_t size = 0;
  for (ssize_t n; (n = read(0, buf + size, read_size)) > 0;) {
    size += (size_t)n;
    if (size + read_size > reservation) {
      fprintf(stderr, "line_floor: more than the reservation\n");
      return 1;
    }
  }

  char* at = buf;
  char* end = buf + size;
  struct iovec iov[9];
  iov[1] = next_line(&at, end);
  for (int i = 0; i < 3; i++) {
    iov[2 + 2 * i] = (struct iovec){" ", 1};
    iov[3 + 2 * i] = next_line(&at, end);
  }
  const char fake = at < end ? *at : 0;
  next_line(&at, end);
  const char action = at < end ? *at : 0;
  iov[0] = (struct iovec){action == 'R' ? "N" : "M", 1};
  iov[8] = fake == 'Y' ? (struct iovec){" false\n", 7} : (struct iovec){" true\n", 6};

  int conn = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(8000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(conn, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("line_floor: connect");
    return 1;
  }
  if (writev(conn, iov, 9) < 0) {
    perror("line_floor: writev");
    return 1;
  }
  close(conn);
  return 0;
}
