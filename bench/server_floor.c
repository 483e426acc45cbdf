/* The server floor: a server that accepts a connection, reads its one line and closes
 * it, storing nothing and calling nobody back. What the loopback and the load generator
 * allow, for a transaction server to be measured against. THREADS threads (1 when not
 * given) each do the same blocking accept, read and close on the one listening socket;
 * the kernel wakes one blocked accept per connection, so N threads are the floor for a
 * server of N network loops.
 *   server_floor PORT [THREADS] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { max_threads = 256 };

static int ln;

static void* serve(void* unused) {
  (void)unused;
  char buf[4096];
  for (;;) {
    int con = accept(ln, NULL, NULL);
    if (con < 0) {
      continue;
    }
    ssize_t n;
    while ((n = read(con, buf, sizeof buf)) > 0 && memchr(buf, '\n', (size_t)n) == NULL) {
    }
    close(con);
  }
  return NULL;
}

int main(int argc, char** argv) {
  int threads = argc > 2 ? atoi(argv[2]) : 1;
  if (argc < 2 || argc > 3 || threads < 1 || threads > max_threads) {
    fprintf(stderr, "usage: server_floor PORT [THREADS]\n");
    return 2;
  }
  int on = 1;
  ln = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons((unsigned short)atoi(argv[1]));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 4096) != 0) {
    perror("server_floor: listen");
    return 1;
  }
  pthread_t others[max_threads];
  for (int t = 1; t < threads; ++t) {
    if (pthread_create(&others[t], NULL, serve, NULL) != 0) {
      fprintf(stderr, "server_floor: no thread %d\n", t + 1);
      return 1;
    }
  }
  serve(NULL);
  return 0;
}
