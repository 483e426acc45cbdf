#pragma once

#include <string_view>

#include "endpoint.h"

/// An endpoint as error lines name it, beside its parsed form.
struct Address {
  std::string_view text;
  Endpoint endpoint;
};

/// The endpoints that one program is built with.
struct Settings {
  Address server;    // where requests are sent
  Address callback;  // where a rating's reply is taken
};

/// This program's endpoints, fixed when it is built.
extern const Settings settings;
