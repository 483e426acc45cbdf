#pragma once

#include <system_error>

/// Whether a socket or an accept failed for want of descriptors or memory, which other
/// connections free as they end: worth trying again a moment later.
bool out_of_resources(const std::error_code& ec);
