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

std::string_view request_body(const Buffer& line) {
  std::string_view body = line.view().substr(1);
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
  }
  return body;
}

ReplyPart reply_part(std::string_view chunk) {
  std::size_t lf = chunk.find('\n');
  if (lf == std::string_view::npos) {
    return {chunk.size(), false};
  }
  return {lf + 1, true};
}
