/*
 * Reserves the request line's first byte so that the kind can be set without moving the body, and
 * measures reply chunks.
 */
#include "wire.h"

namespace {

constexpr char unset_kind = '?';

}  // namespace

void start_request(Buffer& line) {
  line.append(unset_kind);
}

void finish_request(Buffer& line, char kind) {
  line.data()[0] = kind;
  line.append('\n');
}

ReplyPart reply_part(std::string_view chunk) {
  std::size_t lf = chunk.find('\n');
  if (lf == std::string_view::npos) {
    return {chunk.size(), false};
  }
  return {lf + 1, true};
}
