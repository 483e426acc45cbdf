#pragma once

#include <string>

#include "endpoint.h"

/// The server's command line.
struct Options {
  std::string listen_text = "127.0.0.1:8000";
  Endpoint listen{false, 0x7F000001, 8000};
  std::string db_path;  // empty: keep transactions in memory for this run
  bool help = false;
  bool version = false;
};

/// What parsing the command line gave: the options, or the message for a bad one.
struct ParsedOptions {
  Options options;
  std::string error;
};

inline constexpr const char* usage =
    "usage: transaction-server [--listen HOST:PORT] [--db PATH]\n"
    "  --listen HOST:PORT  where to take requests; HOST is a numeric IPv4 address,\n"
    "                      or empty for every local address (default 127.0.0.1:8000)\n"
    "  --db PATH           keep transactions in this SQLite file (default: in memory)\n"
    "  --help              print this and exit\n"
    "  --version           print the version and exit\n";

/// What --version prints.
inline constexpr const char* version_line =
    "transaction-server (" SERVER_PACKAGE ") " SERVER_VERSION "\n";

ParsedOptions parse_options(int argc, const char* const* argv);
