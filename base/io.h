#pragma once

#include <string_view>

#include "error.h"

/// For a read or write on `fd` that just failed: whether to try it again, once it can
/// be. An interrupted call is tried again at once; one on a descriptor that another
/// program left non-blocking is tried again once `fd` is ready for `events` (this
/// blocks in poll), as a blocking call would have waited.
bool wait_to_retry(int fd, short events);

/// Writes every byte of `first` and then `second` to `fd`: one writev where the system
/// takes it all, more on short writes; retries on EINTR and waits out a non-blocking
/// descriptor. Returns the failure, if any.
SysError write_all(int fd, std::string_view first, std::string_view second = {});
