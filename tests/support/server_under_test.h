#pragma once

#include <cstdlib>
#include <string>

/// The server that a test runs: the program that the environment variable `variable`
/// names, when set (CTest sets it to the built server behind a wrapper that gives it
/// --threads N, so that every case runs with each count of event loops), else `built`.
inline std::string server_under_test(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  return named != nullptr ? named : built;
}
