#include "notify.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "error.h"
#include "log.h"

void notify_service_manager(ServiceState state) {
  const char* message = state == ServiceState::ready ? "READY=1" : "STOPPING=1";
  // The variable stays set, so that the later message finds the socket too.
  const int sent = ::sd_notify(0, message);
  if (sent < 0) {
    log_line(Level::error,
             std::string("cannot tell the service manager ") + message + ": " + reason(-sent));
  }
}

int notify_status(const std::string& status) {
  const int sent = ::sd_notify(0, ("STATUS=" + status).c_str());
  return sent < 0 ? -sent : 0;
}
