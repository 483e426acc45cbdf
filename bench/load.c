/* A load generator for a transaction server, speaking its protocol over raw sockets.
 * Keeps CONCURRENCY requests under way; each is a new connection that sends one line
 * and waits for the server to close it. Requests are numbered from FIRST_ID, so that
 * several generators can run at once. Every RATE_EVERY-th request is a rating (none
 * when 0). Requests leave from SOURCES loopback addresses 127.0.0.FIRST_SOURCE and up,
 * each listening on port 9000 for the call backs of its ratings; a rating is done once
 * its connection is closed and its reply has come. Prints one line of figures; exits 1
 * if not all requests were done within LIMIT seconds, or any failed.
 *   load PORT COUNT RATE_EVERY FIRST_SOURCE SOURCES CONCURRENCY FIRST_ID LIMIT */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { max_sources = 16, max_slots = 1024 };

/* A request under way in one slot, or a call back being read. */
struct conn {
  int fd;
  int slot; /* request slot, or -1 for a call back */
  int sent; /* request: the line has been written */
  char buf[256];
  size_t got; /* call back: bytes of the reply so far */
};

static int port, count, rate_every, first_source, sources, concurrency, first_id;
static unsigned char* state; /* per request: 1 closed by the server, 2 reply come */
static int next_request, done, failed;
static int slot_request[max_slots];
static struct conn* slot_conn[max_slots];
static int ep;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int is_rating(int i) {
  return rate_every > 0 && i % rate_every == rate_every - 1;
}

static struct sockaddr_in loopback(int last_octet, int p) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)p);
  a.sin_addr.s_addr = htonl(0x7F000000u | (unsigned)last_octet);
  return a;
}

static void watch(struct conn* c, unsigned events, int op) {
  struct epoll_event e = {.events = events, .data.ptr = c};
  if (epoll_ctl(ep, op, c->fd, &e) != 0) {
    perror("epoll_ctl");
    exit(1);
  }
}

static void finish(int i) {
  unsigned want = is_rating(i) ? 3 : 1;
  if (state[i] == want) {
    ++done;
  }
}

static void start(int slot);

static void drop(struct conn* c) {
  close(c->fd);
  free(c);
}

/* Ends the request in `slot` (done or failed) and starts the next one there. */
static void end_request(int slot, int ok) {
  struct conn* c = slot_conn[slot];
  int i = slot_request[slot];
  drop(c);
  slot_conn[slot] = NULL;
  if (!ok) {
    ++failed;
  } else {
    state[i] |= 1;
    finish(i);
  }
  start(slot);
}

static void start(int slot) {
  if (next_request >= count) {
    return;
  }
  int i = next_request++;
  struct conn* c = calloc(1, sizeof *c);
  c->slot = slot;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    perror("socket");
    exit(1);
  }
  {
    int on = 1;
    setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    struct sockaddr_in from = loopback(first_source + i % sources, 0);
    if (bind(c->fd, (struct sockaddr*)&from, sizeof from) != 0) {
      perror("bind");
      exit(1);
    }
  }
  struct sockaddr_in to = loopback(1, port);
  slot_request[slot] = i;
  slot_conn[slot] = c;
  if (connect(c->fd, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) {
    end_request(slot, 0);
    return;
  }
  watch(c, EPOLLOUT, EPOLL_CTL_ADD);
}

static void on_request(struct conn* c, unsigned events) {
  int slot = c->slot;
  if (!c->sent) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (events & EPOLLERR)) {
      end_request(slot, 0);
      return;
    }
    int i = slot_request[slot];
    char line[128];
    int n = snprintf(line, sizeof line, "%c%d acc%d acc%d 25 true\n", is_rating(i) ? 'N' : 'M',
                     first_id + i, i % 64, (i + 1) % 64);
    if (send(c->fd, line, (size_t)n, MSG_NOSIGNAL) != n) {
      end_request(slot, 0);
      return;
    }
    c->sent = 1;
    watch(c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    return;
  }
  char b[64];
  ssize_t n = recv(c->fd, b, sizeof b, 0);
  if (n < 0 && errno == EAGAIN) {
    return;
  }
  end_request(slot, n == 0); /* the server's close is the acknowledgement */
}

/* A reply "transaction ID: ..." ended: marks rating ID as answered. */
static void on_reply(struct conn* c) {
  c->buf[c->got < sizeof c->buf ? c->got : sizeof c->buf - 1] = '\0';
  int i = -1;
  if (sscanf(c->buf, "transaction %d:", &i) == 1 && (i -= first_id) >= 0 && i < count &&
      is_rating(i) && !(state[i] & 2)) {
    state[i] |= 2;
    finish(i);
  } else {
    ++failed;
  }
  drop(c);
}

static void on_callback(struct conn* c) {
  for (;;) {
    ssize_t n = recv(c->fd, c->buf + c->got, sizeof c->buf - 1 - c->got, 0);
    if (n > 0) {
      c->got += (size_t)n;
      if (c->got < sizeof c->buf - 1) {
        continue;
      }
    }
    if (n < 0 && errno == EAGAIN) {
      return;
    }
    on_reply(c);
    return;
  }
}

int main(int argc, char** argv) {
  if (argc != 9) {
    fprintf(stderr,
            "usage: load PORT COUNT RATE_EVERY FIRST_SOURCE SOURCES CONCURRENCY FIRST_ID LIMIT\n");
    return 2;
  }
  port = atoi(argv[1]);
  count = atoi(argv[2]);
  rate_every = atoi(argv[3]);
  first_source = atoi(argv[4]);
  sources = atoi(argv[5]);
  concurrency = atoi(argv[6]);
  first_id = atoi(argv[7]);
  double limit = atof(argv[8]);
  if (count <= 0 || first_source < 2 || sources < 1 || sources > max_sources ||
      first_source + sources > 255 || concurrency <= 0 || concurrency > max_slots || first_id < 0) {
    fprintf(stderr, "load: bad arguments\n");
    return 2;
  }
  state = calloc((size_t)count, 1);
  ep = epoll_create1(EPOLL_CLOEXEC);
  static struct conn listeners[max_sources];
  for (int s = 0; rate_every > 0 && s < sources; ++s) {
    int on = 1;
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in at = loopback(first_source + s, 9000);
    if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 4096) != 0) {
      perror("load: listen on port 9000");
      return 1;
    }
    listeners[s].fd = ln;
    listeners[s].slot = -2;
    watch(&listeners[s], EPOLLIN, EPOLL_CTL_ADD);
  }
  double began = now();
  for (int s = 0; s < concurrency; ++s) {
    start(s);
  }
  struct epoll_event events[256];
  while (done + failed < count && now() - began < limit) {
    int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      struct conn* c = events[k].data.ptr;
      if (c->slot == -2) {
        int fd;
        while ((fd = accept4(c->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct conn* cb = calloc(1, sizeof *cb);
          cb->fd = fd;
          cb->slot = -1;
          watch(cb, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
        }
      } else if (c->slot == -1) {
        on_callback(c);
      } else {
        on_request(c, events[k].events);
      }
    }
  }
  double seconds = now() - began;
  printf("requests %d done %d failed %d seconds %.3f per_second %.0f\n", count, done, failed,
         seconds, done / seconds);
  return done == count ? 0 : 1;
}
