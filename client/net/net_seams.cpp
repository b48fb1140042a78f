/*
 * Formats a log line printf-style into a 1024-byte buffer and passes it to the log callback, when
 * one is set.
 */
#include "client/net/net_seams.h"

#include <cstdarg>
#include <cstdio>

namespace kovenet::client::net {

void NetSeams::Log(const char* format, ...) const
{
    if (!log) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(ctx, line);
}

}  // namespace kovenet::client::net
