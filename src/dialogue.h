#pragma once

#include <optional>

#include "buffer.h"
#include "console.h"
#include "input.h"

enum class Action { submit, rate };

/// What the user asked for: the action and its whole request line, line feed included.
struct Request {
  Action action;
  Buffer line;
};

/// Asks for one transaction and what to do with it. Returns the request, or nothing
/// when input failed at a single-letter question; the error line is printed then.
std::optional<Request> dialogue(Input& in, Console con);
