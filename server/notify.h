#pragma once

#include <string>

/// What the server tells the service manager that started it.
enum class ServiceState {
  ready,     // it listens: clients can connect (READY=1)
  stopping,  // a stop has begun: it accepts no more (STOPPING=1)
};

/// Tells the service manager that the server has reached `state`, through the socket that
/// $NOTIFY_SOCKET names (sd_notify(3)); without $NOTIFY_SOCKET it does nothing. A failed
/// send is logged as an error and changes nothing else: the server serves on.
void notify_service_manager(ServiceState state);

/// Tells the service manager the status that `systemctl status` shows (STATUS=), as
/// notify_service_manager() does; 0, or the errno of a failed send, which the caller
/// words, since a status is sent again and again.
int notify_status(const std::string& status);
