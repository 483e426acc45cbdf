#pragma once

#include "error.h"

/// Copies the reply line from the connection `from` to `out`: the reply prefix and then
/// the bytes through the first line feed, or through the end of the stream if none
/// comes. A failed read ends the reply with what came before it. Streams as it reads, so
/// a reply of any length takes bounded memory; what one read brings is written in one
/// piece with the prefix. Bytes after the line feed are dropped. Returns the failure of
/// a write to `out` (see write_out), after which nothing more is read or written.
SysError relay_reply(int from, int out);
