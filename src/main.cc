#include <signal.h>

#include "client.h"
#include "settings.h"

int main() {
  // Sockets and a standard error whose reader has gone must not end the program;
  // standard output still does, by the same signal, where it is written.
  (void)::signal(SIGPIPE, SIG_IGN);
  return client(settings);
}
