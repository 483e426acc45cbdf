// The one unit compiled differently for each program: the build passes the two endpoint
// texts in, and they are checked here, at compile time.
#include "settings.h"

#include "protocol.h"

namespace {

constexpr std::string_view server_address = SERVER_ADDRESS;
constexpr std::string_view callback_address = CALLBACK_ADDRESS;

constexpr auto server = parse_endpoint(server_address);
constexpr auto callback = parse_endpoint(callback_address);
static_assert(server && !server->any, "SERVER_ADDRESS must read a.b.c.d:port");
static_assert(callback, "CALLBACK_ADDRESS must read a.b.c.d:port or :port");
static_assert(callback->port == callback_port, "CALLBACK_ADDRESS must name the call-back port");

}  // namespace

const Settings settings{{server_address, *server}, {callback_address, *callback}};
