#include "client.h"

#include <unistd.h>

#include "console.h"
#include "dialogue.h"
#include "error.h"
#include "input.h"
#include "net.h"
#include "reply.h"

namespace {

constexpr Console console{STDERR_FILENO, STDOUT_FILENO};

// Prints a failure as an error line; the action ends with it.
ExitStatus fail(std::string_view line) {
  print_error_line(console, line);
  return exit_failed;
}

// The first stage of both actions: connect, write the whole line, close. Prints a
// failure to connect and returns false then. A failed write is not acted upon: the
// server that went away answers for it.
bool send_request(const Settings& s, std::string_view line) {
  auto [conn, err] = dial_tcp(s.server.endpoint);
  if (err) {
    (void)fail(net_error_line("dial", s.server.text, err));
    return false;
  }
  (void)send_all(conn.get(), line);
  return true;
}

}  // namespace

ExitStatus client(const Settings& s) {
  Input in(STDIN_FILENO, "/dev/stdin");
  std::optional<Request> request = dialogue(in, console);
  if (!request) {
    return exit_failed;
  }
  if (request->action == Action::submit) {
    return create_transaction(s, request->line.view());
  }
  return rate(s, request->line.view());
}

ExitStatus create_transaction(const Settings& s, std::string_view line) {
  return send_request(s, line) ? exit_ok : exit_failed;
}

ExitStatus rate(const Settings& s, std::string_view line) {
  // The listener opens before the request leaves, so that a server that calls back at
  // once is not refused. A request whose reply nobody here can take is not sent: the
  // server would deliver it to whoever listens on the port next. When the request
  // cannot be sent, the listener closes on return, unused.
  auto [ln, listen_err] = listen_tcp(s.callback.endpoint);
  if (listen_err) {
    return fail(net_error_line("listen", s.callback.text, listen_err));
  }
  if (!send_request(s, line)) {
    return exit_failed;
  }
  auto [con, accept_err] = accept_from(ln.get(), s.server.endpoint.host);
  if (accept_err) {
    return fail(net_error_line("accept", s.callback.text, accept_err));
  }
  tune_connection(con.get());
  if (SysError err = relay_reply(con.get(), console.stdout_fd)) {
    report_lost_output(console, err);
    return exit_failed;
  }
  return exit_ok;
}
