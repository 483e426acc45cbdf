/* A transaction server for benchmarks: as fast as the loopback allows.
 *   fake_server REPLY_BYTES
 * Serves requests on 127.0.0.1:8000 one after another until killed: reads each to its
 * end, keeping only its first byte; for a rating ("N...") connects back to 127.0.0.1:9000, retrying for up to 5 s
 * while the listener is not up yet, and sends REPLY_BYTES - 1 bytes of 'x' and a line
 * feed. The reply is made once, in memory, and sent with sendfile: the kernel hands its
 * pages to the socket without a copy, so the server costs little beside the receiver. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { chunk = 1 << 20 };

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int call_back(void) {
  struct sockaddr_in to = loopback(9000);
  for (int tries = 0; tries < 5000; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr*)&to, sizeof to) == 0) {
      return fd;
    }
    close(fd);
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_server REPLY_BYTES\n");
    return 2;
  }
  long long reply = atoll(argv[1]);
  if (reply < 1) {
    fprintf(stderr, "fake_server: REPLY_BYTES must be at least 1\n");
    return 2;
  }
  static char buf[chunk];
  memset(buf, 'x', sizeof buf);
  int body = memfd_create("reply", 0);
  for (long long left = reply - 1; left > 0;) {
    ssize_t n = write(body, buf, left < chunk ? (size_t)left : chunk);
    if (n <= 0) {
      perror("fake_server: making the reply");
      return 1;
    }
    left -= n;
  }
  if (write(body, "\n", 1) != 1) {
    perror("fake_server: making the reply");
    return 1;
  }
  int on = 1;
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at = loopback(8000);
  if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 64) != 0) {
    perror("fake_server: 127.0.0.1:8000");
    return 1;
  }
  for (;;) {
    int conn = accept(ln, NULL, NULL);
    if (conn < 0) {
      continue;
    }
    /* Only the first byte matters; the rest is discarded in the kernel without a copy
     * (MSG_TRUNC), so that a long request costs the server little beside its sender. */
    char kind = 0;
    ssize_t n;
    while ((n = recv(conn, buf, sizeof buf, kind != 0 ? MSG_TRUNC : 0)) > 0) {
      if (kind == 0) {
        kind = buf[0];
      }
    }
    close(conn);
    if (kind != 'N') {
      continue;
    }
    int cb = call_back();
    if (cb < 0) {
      continue;
    }
    off_t at = 0;
    while (at < reply && sendfile(cb, body, &at, (size_t)(reply - at)) > 0) {
    }
    close(cb);
  }
}
