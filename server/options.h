#pragma once

#include <string>

#include "endpoint.h"

/// The server's command line.
struct Options {
  std::string listen_text = "127.0.0.1:8000";
  Endpoint listen{false, 0x7F000001, 8000};
  std::string db_path;   // empty: keep transactions in memory for this run
  unsigned threads = 0;  // the event loops; 0: one per CPU the process may run on, up to 8
  bool help = false;
  bool version = false;
};

/// What parsing the command line gave: the options, or the message for a bad one.
struct ParsedOptions {
  Options options;
  std::string error;
};

inline constexpr const char* usage =
    "usage: transaction-server [--listen HOST:PORT] [--db PATH] [--threads N]\n"
    "  --listen HOST:PORT  where to take requests; HOST is a numeric IPv4 address,\n"
    "                      or empty for every local address (default 127.0.0.1:8000)\n"
    "  --db PATH           keep transactions in this SQLite file (default: in memory)\n"
    "  --threads N         serve connections on N threads, at most 16; 0 means one per\n"
    "                      CPU this process may run on, at most 8 (default 0)\n"
    "  --help              print this and exit\n"
    "  --version           print the version and exit\n";

/// What --version prints.
inline constexpr const char* version_line =
    "transaction-server (" SERVER_PACKAGE ") " SERVER_VERSION "\n";

/// The most event loops --threads may ask for: each loop has its share of the memory
/// budget, which must hold a few of the longest requests.
inline constexpr unsigned max_threads = 16;
/// The most that --threads 0 takes: past that, more loops only contend for the one
/// store thread and the loopback.
inline constexpr unsigned max_auto_threads = 8;

ParsedOptions parse_options(int argc, const char* const* argv);

/// The event loops that `threads` asks for, given the CPUs the process may run on
/// (`cpus`, 0 when unknown).
unsigned loops_for(unsigned threads, unsigned cpus);
