/* A load generator for a transaction server, speaking its protocol over raw sockets.
 * Keeps --concurrency requests under way; each is a new connection that sends one line
 * and waits for the server to close it. Requests are numbered from --first-id, so that
 * several generators can run at once, and their line is "M<id> <sender> acc<id+1 mod 64>
 * 25 true", the sender acc<id mod 64> or the one --sender names: the same id always
 * gives the same line, so a rating finds the body submitted under its id. Every
 * --rate-every-th request is a rating (none when 0). Requests leave from --sources
 * loopback addresses 127.0.0.<--first-source> and up, each listening on port 9000 for
 * the call backs of its ratings; a rating is done once its connection is closed and its
 * reply has come.
 * With --probe PREFIX, one more connection at a time submits "M<PREFIX><k> probe acc0
 * 25 true" (k = 0, 1, ...) for as long as the other requests are under way, each only
 * once the one before it was acknowledged: what another client's submit waits while the
 * load runs.
 * Prints one line of figures, the latencies (from the connect to the end) in
 * microseconds; exits 1 if not all requests were done within --limit seconds, or any
 * failed.
 *   load --port PORT --count COUNT [--rate-every N] [--first-source S] [--sources N]
 *        [--concurrency N] [--first-id ID] [--limit SECONDS] [--sender NAME]
 *        [--probe PREFIX] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { max_sources = 16, max_slots = 1024 };

enum role { listener, call_back, request, probe };

/* A request under way in one slot, the probe's submit, a call back being read, or a
 * call-back listener. */
struct conn {
  int fd;
  enum role role;
  int slot;    /* request: its slot */
  int index;   /* request: its number from first_id; probe: k */
  int sent;    /* request, probe: the line has been written */
  double began;
  char buf[256];
  size_t got; /* call back: bytes of the reply so far */
};

static int port, count, rate_every, first_id;
static int first_source = 2, sources = 1, concurrency = 32;
static const char* sender;
static const char* probe_prefix;
static unsigned char* state; /* per request: 1 closed by the server, 2 reply come */
static double* began;        /* per request: when its connect started */
static double* latency;      /* per request done, in the order they were done */
static int next_request, done, failed;
static int probe_in_flight, probes, probes_failed;
static double* probe_latency;
static int probe_room;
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
    perror("load: epoll_ctl");
    exit(1);
  }
}

static void drop(struct conn* c) {
  close(c->fd);
  free(c);
}

/* A new connection to the server from 127.0.0.SOURCE, its connect under way. */
static struct conn* dial(enum role role, int source) {
  struct conn* c = calloc(1, sizeof *c);
  c->role = role;
  c->began = now();
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    perror("load: socket");
    exit(1);
  }
  int on = 1;
  setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  struct sockaddr_in from = loopback(source, 0);
  if (bind(c->fd, (struct sockaddr*)&from, sizeof from) != 0) {
    perror("load: bind");
    exit(1);
  }
  struct sockaddr_in to = loopback(1, port);
  if (connect(c->fd, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) {
    perror("load: connect");
    exit(1);
  }
  /* Edge-triggered for both directions at once: the connect's end brings the write,
   * the server's close the read, and no epoll_ctl is made between them. */
  watch(c, EPOLLOUT | EPOLLIN | EPOLLRDHUP | EPOLLET, EPOLL_CTL_ADD);
  return c;
}

static void finish(int i) {
  unsigned want = is_rating(i) ? 3 : 1;
  if (state[i] == want) {
    latency[done++] = now() - began[i];
  }
}

static void start_request(int slot) {
  if (next_request >= count) {
    return;
  }
  int i = next_request++;
  struct conn* c = dial(request, first_source + i % sources);
  c->slot = slot;
  c->index = i;
  began[i] = c->began;
}

static void start_probe(int k) {
  struct conn* c = dial(probe, first_source);
  c->index = k;
  probe_in_flight = 1;
}

static int under_way(void) {
  return done + failed < count;
}

/* The server closed a request or the probe's submit (ok), or it failed. */
static void end(struct conn* c, int ok) {
  if (c->role == probe) {
    if (!ok) {
      ++probes_failed;
    } else {
      if (probes == probe_room) {
        probe_room = probe_room ? 2 * probe_room : 1024;
        probe_latency = realloc(probe_latency, (size_t)probe_room * sizeof *probe_latency);
      }
      probe_latency[probes++] = now() - c->began;
    }
    int k = c->index;
    drop(c);
    probe_in_flight = 0;
    if (under_way()) {
      start_probe(k + 1);
    }
    return;
  }
  int slot = c->slot, i = c->index;
  drop(c);
  if (!ok) {
    ++failed;
  } else {
    state[i] |= 1;
    finish(i);
  }
  start_request(slot);
}

static int write_line(struct conn* c) {
  char line[192];
  int n;
  if (c->role == probe) {
    n = snprintf(line, sizeof line, "M%s%d probe acc0 25 true\n", probe_prefix, c->index);
  } else {
    int id = first_id + c->index;
    char own[16];
    snprintf(own, sizeof own, "acc%d", id % 64);
    n = snprintf(line, sizeof line, "%c%d %s acc%d 25 true\n", is_rating(c->index) ? 'N' : 'M',
                 id, sender ? sender : own, (id + 1) % 64);
  }
  return n > 0 && (size_t)n < sizeof line && send(c->fd, line, (size_t)n, MSG_NOSIGNAL) == n;
}

static void on_request(struct conn* c, unsigned events) {
  if (!c->sent) {
    /* A failed connect shows as EPOLLERR, or as the send's failure. */
    if ((events & EPOLLERR) || !write_line(c)) {
      end(c, 0);
      return;
    }
    c->sent = 1;
    if (!(events & (EPOLLIN | EPOLLRDHUP))) {
      return;
    }
  }
  char b[64];
  ssize_t n = recv(c->fd, b, sizeof b, 0);
  if (n < 0 && errno == EAGAIN) {
    return;
  }
  end(c, n == 0); /* the server's close is the acknowledgement */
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

static void on_listener(struct conn* c) {
  int fd;
  while ((fd = accept4(c->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
    struct conn* cb = calloc(1, sizeof *cb);
    cb->fd = fd;
    cb->role = call_back;
    watch(cb, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
  }
}

static void listen_for_call_backs(void) {
  static struct conn listeners[max_sources];
  for (int s = 0; s < sources; ++s) {
    int on = 1;
    int ln = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in at = loopback(first_source + s, 9000);
    if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 4096) != 0) {
      perror("load: listen on port 9000");
      exit(1);
    }
    listeners[s].fd = ln;
    listeners[s].role = listener;
    watch(&listeners[s], EPOLLIN, EPOLL_CTL_ADD);
  }
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* "NAME_median_us M NAME_max_us X" over the n figures in v (sorted here), 0 when none. */
static void print_latencies(const char* name, double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  printf(" %s_median_us %.0f %s_max_us %.0f", name, n ? v[(n - 1) / 2] * 1e6 : 0.0, name,
         n ? v[n - 1] * 1e6 : 0.0);
}

static void usage(void) {
  fprintf(stderr,
          "usage: load --port PORT --count COUNT [--rate-every N] [--first-source S] "
          "[--sources N] [--concurrency N] [--first-id ID] [--limit SECONDS] [--sender NAME] "
          "[--probe PREFIX]\n");
  exit(2);
}

int main(int argc, char** argv) {
  static const struct option options[] = {
      {"port", required_argument, NULL, 'p'},         {"count", required_argument, NULL, 'n'},
      {"rate-every", required_argument, NULL, 'r'},   {"first-source", required_argument, NULL, 'f'},
      {"sources", required_argument, NULL, 's'},      {"concurrency", required_argument, NULL, 'c'},
      {"first-id", required_argument, NULL, 'i'},     {"limit", required_argument, NULL, 'l'},
      {"sender", required_argument, NULL, 'S'},       {"probe", required_argument, NULL, 'P'},
      {NULL, 0, NULL, 0}};
  double limit = 60;
  for (int o; (o = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (o) {
      case 'p': port = atoi(optarg); break;
      case 'n': count = atoi(optarg); break;
      case 'r': rate_every = atoi(optarg); break;
      case 'f': first_source = atoi(optarg); break;
      case 's': sources = atoi(optarg); break;
      case 'c': concurrency = atoi(optarg); break;
      case 'i': first_id = atoi(optarg); break;
      case 'l': limit = atof(optarg); break;
      case 'S': sender = optarg; break;
      case 'P': probe_prefix = optarg; break;
      default: usage();
    }
  }
  if (optind != argc || port <= 0 || port > 65535 || count <= 0 || rate_every < 0 ||
      first_source < 2 || sources < 1 || sources > max_sources || first_source + sources > 255 ||
      concurrency <= 0 || concurrency > max_slots || first_id < 0 || limit <= 0 ||
      (sender && strlen(sender) > 64) || (probe_prefix && strlen(probe_prefix) > 64)) {
    usage();
  }
  state = calloc((size_t)count, 1);
  began = calloc((size_t)count, sizeof *began);
  latency = calloc((size_t)count, sizeof *latency);
  ep = epoll_create1(EPOLL_CLOEXEC);
  if (rate_every > 0) {
    listen_for_call_backs();
  }
  double start = now();
  for (int s = 0; s < concurrency; ++s) {
    start_request(s);
  }
  /* After the requests, so that its first submit comes behind them. */
  if (probe_prefix) {
    start_probe(0);
  }
  struct epoll_event events[256];
  while ((under_way() || probe_in_flight) && now() - start < limit) {
    int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      struct conn* c = events[k].data.ptr;
      switch (c->role) {
        case listener: on_listener(c); break;
        case call_back: on_callback(c); break;
        case request:
        case probe: on_request(c, events[k].events); break;
      }
    }
  }
  double seconds = now() - start;
  printf("requests %d done %d failed %d seconds %.3f per_second %.0f", count, done, failed,
         seconds, done / seconds);
  print_latencies("latency", latency, done);
  if (probe_prefix) {
    printf(" probes %d probes_failed %d", probes, probes_failed);
    print_latencies("probe", probe_latency, probes);
  }
  printf("\n");
  return done == count && !probe_in_flight && probes_failed == 0 ? 0 : 1;
}
