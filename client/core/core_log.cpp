// Client log seam: formatting of finished lines for whatever sink is plugged in.
#include "client/core/core_log.h"

#include <cstdarg>
#include <cstdio>

namespace kovenet::client {

void LogLine(const CoreLog& log, unsigned flags, const char* format, ...)
{
    if (!log.seam.line)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log.seam.line(log.seam.ctx, text, flags);
}

void LogDump(const CoreLog& log, const uint8_t* bytes, size_t length)
{
    if (log.seam.dump && bytes)
        log.seam.dump(log.seam.ctx, bytes, length);
}

}  // namespace kovenet::client
