/* The server floor: a single-threaded server that accepts a connection, reads its one
 * line and closes it, storing nothing and calling nobody back. What the loopback and
 * the load generator allow, for a transaction server to be measured against.
 *   server_floor PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int on = 1;
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons((unsigned short)(argc > 1 ? atoi(argv[1]) : 8000));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 4096) != 0) {
    return 1;
  }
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
}
