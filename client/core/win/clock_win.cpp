// The client clock: 32-bit milliseconds from the tick count or the high-resolution counter.
#include <windows.h>


#include "client/core/win/core_win.h"

namespace kovenet::client {

namespace {

// Counts per millisecond, worked out once; 0 when there is no high-resolution counter.
int64_t CountsPerMs()
{
    static const int64_t counts = [] {
        LARGE_INTEGER frequency;
        if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
            return int64_t{0};
        return (frequency.QuadPart + 500) / 1000;
    }();
    return counts;
}

}  // namespace

uint32_t NowMs(bool precise)
{
    if (precise) {
        const int64_t perMs = CountsPerMs();
        LARGE_INTEGER now;
        if (perMs > 0 && QueryPerformanceCounter(&now))
            return static_cast<uint32_t>(now.QuadPart / perMs);
    }
    return GetTickCount();
}

}  // namespace kovenet::client
