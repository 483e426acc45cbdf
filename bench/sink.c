/* The fastest receiver of a reply: listens on 127.0.0.1:9000, takes one connection and
 * reads it to its end in 1 MiB reads, printing nothing. Shows what the fake server and
 * the loopback can deliver, so that neither is mistaken for the client's cost. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  static char buf[1 << 20];
  int on = 1;
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons(9000);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ln, (struct sockaddr*)&at, sizeof at) != 0 || listen(ln, 1) != 0) {
    return 1;
  }
  int con = accept(ln, NULL, NULL);
  while (read(con, buf, sizeof buf) > 0) {
  }
  return 0;
}
