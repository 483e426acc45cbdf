/*
 * Builds a rating's reply line, with id and text copied unchanged.
 */
#include "protocol.h"

std::string reply_line(std::string_view id, std::string_view text) {
  std::string line = "transaction ";
  line.append(id).append(": ").append(text).append("\n");
  return line;
}
