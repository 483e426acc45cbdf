/* Holds COUNT connections to a transaction server open, each having sent nothing, so that
 * the server has that many connections waiting on their clients while a load runs beside
 * them. Connects from 127.0.0.SOURCE to 127.0.0.1:PORT. Once all are connected, it sends
 * one submit on a connection of its own and waits for the server to close it: the server
 * accepts in order, so by then it has taken every held connection. Then it prints
 * "ready" and holds them until SIGTERM; one that the server closes (its time limit for a
 * client that sends nothing) is opened again at once, so that COUNT stay waiting. At the
 * end it prints "reopened N". Exits 1 if a connection cannot be made.
 *   hold PORT COUNT SOURCE */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static int port, source, ep;
static volatile sig_atomic_t stopping;

static void on_term(int sig) {
  (void)sig;
  stopping = 1;
}

/* A blocking connection from 127.0.0.SOURCE to the server, watched for its close. */
static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("hold: socket");
    exit(1);
  }
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | (unsigned)source);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("hold: bind");
    exit(1);
  }
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("hold: connect");
    exit(1);
  }
  struct epoll_event e = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = fd};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
    perror("hold: epoll_ctl");
    exit(1);
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hold PORT COUNT SOURCE\n");
    return 2;
  }
  port = atoi(argv[1]);
  int count = atoi(argv[2]);
  source = atoi(argv[3]);
  if (port <= 0 || port > 65535 || count <= 0 || source < 2 || source > 254) {
    fprintf(stderr, "hold: bad arguments\n");
    return 2;
  }
  /* Room for every held connection: as many descriptors as the system lets it have. */
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  /* Calls under way go on; only the wait for events is cut short, to look at the flag. */
  struct sigaction term = {.sa_handler = on_term, .sa_flags = SA_RESTART};
  sigaction(SIGTERM, &term, NULL);
  ep = epoll_create1(EPOLL_CLOEXEC);
  for (int k = 0; k < count; ++k) {
    dial();
  }

  int last = dial();
  epoll_ctl(ep, EPOLL_CTL_DEL, last, NULL);
  static const char line[] = "Mhold probe acc0 25 true\n";
  char b[64];
  if (send(last, line, sizeof line - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof line - 1) ||
      recv(last, b, sizeof b, 0) != 0) {
    fprintf(stderr, "hold: the server did not take the submit behind the held connections\n");
    return 1;
  }
  close(last);
  printf("ready\n");
  fflush(stdout);

  long reopened = 0;
  struct epoll_event events[256];
  while (!stopping) {
    int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      close(events[k].data.fd);
      dial();
      ++reopened;
    }
    if (n < 0 && errno != EINTR) {
      perror("hold: epoll_wait");
      return 1;
    }
  }
  printf("reopened %ld\n", reopened);
  return 0;
}
