#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What passes between the clients and the transaction server. A request line is a kind
// letter, the body (identifier, sender, receiver, amount and genuineness word, joined by
// single blanks, each as typed) and a line feed, one request to a connection. A rating's
// reply is one line, on a connection that the server opens to the client's call-back
// port.

/// The kind letters: store the transaction, or rate it.
inline constexpr char submit_kind = 'M';
inline constexpr char rate_kind = 'N';

/// The genuineness words, the body's last field: it states that the transaction is
/// genuine, so "true" means not fake.
inline constexpr std::string_view genuine_word = "true";
inline constexpr std::string_view fake_word = "false";

constexpr std::string_view genuineness_word(bool fake) {
  return fake ? fake_word : genuine_word;
}

/// The port on which a client takes the reply to its rating.
inline constexpr std::uint16_t callback_port = 9000;

/// The reply line: "transaction ID: TEXT" and a line feed, where TEXT is a verdict or
/// says why there is none.
std::string reply_line(std::string_view id, std::string_view text);
