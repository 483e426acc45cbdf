// Feeds arbitrary bytes to the server's parsers of what clients send, and of the
// address it is told to listen on, and checks each against a plain model: the body's
// fields, the amount in hundredths, the log's escaping and --listen's endpoint.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "body.h"
#include "log_safe.h"
#include "options.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(end + 1);
  }
}

std::string_view without_leading_zeros(std::string_view digits) {
  while (!digits.empty() && digits[0] == '0') {
    digits.remove_prefix(1);
  }
  return digits;
}

// The amount in hundredths as decimal digits, worked out on the text alone: digits, a
// point and one or two more, at most 16 digits before the point once leading zeros go.
std::optional<std::string> model_cents(std::string_view amount) {
  const std::vector<std::string_view> parts = split(amount, '.');
  if (parts.size() > 2 || parts[0].empty() || !all_digits(parts[0])) {
    return std::nullopt;
  }
  std::string fraction = parts.size() == 2 ? std::string(parts[1]) : "";
  if (parts.size() == 2 && (fraction.empty() || fraction.size() > 2 || !all_digits(fraction))) {
    return std::nullopt;
  }
  if (without_leading_zeros(parts[0]).size() > 16) {
    return std::nullopt;
  }
  fraction.resize(2, '0');
  const std::string all = std::string(parts[0]) + fraction;
  const std::string_view value = without_leading_zeros(all);
  if (value.empty()) {
    return std::nullopt;  // zero is not positive
  }
  return std::string(value);
}

void check_amount(std::string_view amount) {
  const std::optional<std::int64_t> cents = parse_cents(amount);
  const std::optional<std::string> model = model_cents(amount);
  check(cents.has_value() == model.has_value());
  check(!cents || (std::to_string(*cents) == *model && *cents <= max_cents));
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Five fields joined by four blanks make a well-formed body, and only they do.
void check_body(std::string_view text) {
  const Body b = parse_body(text);
  for (std::string_view field : {b.id, b.sender, b.receiver, b.amount, b.genuine_word}) {
    check(inside(field, text));
  }
  check(b.id == text.substr(0, text.find(' ')));
  const std::vector<std::string_view> words = split(text, ' ');
  check(b.well_formed == (words.size() == 5));
  if (!b.well_formed) {
    return;
  }
  check(b.id == words[0] && b.sender == words[1] && b.receiver == words[2] &&
        b.amount == words[3] && b.genuine_word == words[4]);
  const std::string rejoined = std::string(b.id) + " " + std::string(b.sender) + " " +
                               std::string(b.receiver) + " " + std::string(b.amount) + " " +
                               std::string(b.genuine_word);
  check(rejoined == text);
  const std::optional<bool> genuine = words[4] == "true"    ? std::optional(true)
                                      : words[4] == "false" ? std::optional(false)
                                                            : std::nullopt;
  check(b.genuine == genuine);
  check(b.cents == parse_cents(words[3]));
}

int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The log shows printable ASCII only, no quote and no line feed, every backslash
// starting a \xNN escape, and it reads back as the first `limit` bytes.
void check_log_safe(std::string_view bytes, std::size_t limit) {
  const std::string out = log_safe(bytes, limit);
  std::string_view out_text = out;
  const bool cut = bytes.size() > limit;
  if (cut) {
    check(out_text.size() >= 3 && out_text.substr(out_text.size() - 3) == "...");
    out_text.remove_suffix(3);
  }
  std::string decoded;
  for (std::size_t i = 0; i < out_text.size(); ++i) {
    const char c = out_text[i];
    check(c >= 0x20 && c < 0x7F && c != '"');
    if (c != '\\') {
      decoded += c;
      continue;
    }
    check(out_text.size() - i >= 4 && out_text[i + 1] == 'x');
    const int high = hex_value(out_text[i + 2]);
    const int low = hex_value(out_text[i + 3]);
    check(high >= 0 && low >= 0);
    const auto byte = static_cast<char>(high * 16 + low);
    // Only what would break or forge a line is escaped.
    const auto u = static_cast<unsigned char>(byte);
    check(u < 0x20 || u >= 0x7F || byte == '"' || byte == '\\');
    decoded += byte;
    i += 3;
  }
  check(decoded == bytes.substr(0, limit));
}

// "a.b.c.d:port" or ":port": numbers without leading zeros, octets up to 255, a port
// from 1 to 65535, and a host that is neither multicast nor the broadcast address.
std::optional<Endpoint> model_endpoint(std::string_view text) {
  const std::vector<std::string_view> halves = split(text, ':');
  if (halves.size() != 2) {
    return std::nullopt;
  }
  const auto number = [](std::string_view digits, unsigned max) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > 5 || !all_digits(digits) ||
        (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= max ? std::optional(value) : std::nullopt;
  };
  const std::optional<unsigned> port = number(halves[1], 65535);
  if (!port || *port == 0) {
    return std::nullopt;
  }
  Endpoint ep;
  ep.port = static_cast<std::uint16_t>(*port);
  if (halves[0].empty()) {
    ep.any = true;
    return ep;
  }
  const std::vector<std::string_view> octets = split(halves[0], '.');
  if (octets.size() != 4) {
    return std::nullopt;
  }
  std::vector<unsigned> values;
  for (std::string_view octet : octets) {
    const std::optional<unsigned> value = number(octet, 255);
    if (!value) {
      return std::nullopt;
    }
    values.push_back(*value);
  }
  if ((values[0] >= 224 && values[0] <= 239) ||
      (values[0] == 255 && values[1] == 255 && values[2] == 255 && values[3] == 255)) {
    return std::nullopt;
  }
  ep.host = values[0] << 24 | values[1] << 16 | values[2] << 8 | values[3];
  return ep;
}

void check_listen(const std::string& value) {
  const char* argv[] = {"transaction-server", "--listen", value.c_str()};
  const ParsedOptions parsed = parse_options(3, argv);
  const std::optional<Endpoint> model = model_endpoint(value);
  check(parsed.error.empty() == model.has_value());
  check(!model || (parsed.options.listen == *model && parsed.options.listen_text == value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: the log's limit, then the bytes, which every parser takes in turn.
  if (size == 0) {
    return 0;
  }
  const std::size_t limit = data[0] % 80;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_body(text);
  check_amount(text);
  check_log_safe(text, limit);
  // A command-line argument ends at its first NUL.
  check_listen(std::string(text.substr(0, text.find('\0'))));
  return 0;
}
