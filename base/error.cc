/*
 * Turns a failed call and its errno into one line of text; both line builders take the system's
 * wording from reason(), so network and stream failures describe a code alike.
 */
#include "error.h"

#include <string.h>

#include <algorithm>

std::string reason(int code) {
  // strerrordesc_np is not translated, so error lines read the same under every locale.
  const char* text = strerrordesc_np(code);
  // A code without a description gives null; its number is then kept in the text.
  std::string out = text != nullptr ? text : "unknown error " + std::to_string(code);
  // Maps only ASCII letters, by hand, because tolower would follow the locale.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

std::string net_error_line(std::string_view op, std::string_view address, SysError err) {
  std::string line;
  line.append(op).append(" tcp ").append(address).append(": ");
  line.append(err.call).append(": ").append(reason(err.code)).append("\n");
  return line;
}

std::string stream_error_line(std::string_view name, SysError err) {
  std::string line;
  line.append(err.call).append(" ").append(name).append(": ").append(reason(err.code));
  line.append("\n");
  return line;
}
