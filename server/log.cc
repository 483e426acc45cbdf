#include "log.h"

#include <time.h>
#include <unistd.h>

#include <string>

#include "io.h"

void log_line(Level /*level*/, std::string_view text) {
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr) {
    (void)::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  }
  std::string line = stamp;
  line.append(text).append("\n");
  (void)write_all(STDERR_FILENO, line);
}
