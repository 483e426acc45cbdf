#pragma once

#include <string>
#include <string_view>

/// A failed system call: its name and the errno it left. A zero code means no failure.
struct SysError {
  const char* call = "";
  int code = 0;

  explicit operator bool() const { return code != 0; }
};

/// A result beside the error that stopped it; `value` is meaningful only without `err`.
template <class T>
struct Result {
  T value;
  SysError err;
};

/// The system's reason for errno `code`, in lower case ("connection refused").
std::string reason(int code);

/// A network failure as one error line: "dial tcp 127.0.0.1:8000: connect: connection refused\n".
std::string net_error_line(std::string_view op, std::string_view address, SysError err);

/// A failed read or write of the stream `name` as one error line:
/// "read /dev/stdin: is a directory\n", "write /dev/stdout: no space left on device\n".
std::string stream_error_line(std::string_view name, SysError err);

/// The error line for standard input that ended before an answer.
inline constexpr std::string_view eof_error_line = "EOF\n";
