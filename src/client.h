#pragma once

#include <string_view>

#include "settings.h"

/// The process's exit statuses.
enum ExitStatus : int {
  exit_ok = 0,      // the chosen action ran without an error line
  exit_failed = 1,  // an error line was printed, or the reply could not be written
};

/// Runs the whole program over the standard streams: the dialogue, then the chosen action.
ExitStatus client(const Settings& s);

/// Sends the request `line` (line feed included) to the server. Prints a failure to
/// connect as an error line.
ExitStatus create_transaction(const Settings& s, std::string_view line);

/// Opens the call-back listener, sends the rating request `line` (line feed included) to
/// the server, takes the server's call back and prints its reply. When the listener
/// cannot be opened, nothing is sent. Prints each failure as an error line; a reply that
/// cannot be written is reported on standard error.
ExitStatus rate(const Settings& s, std::string_view line);
