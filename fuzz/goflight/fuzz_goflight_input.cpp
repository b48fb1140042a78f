// Panel input reports as the library might deliver them: any model, unit and data, at any time.
#include <cstdint>
#include <cstring>

#include "client/goflight/goflight.h"

using namespace kovenet::goflight;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GoFlight gf;
    gf.pollTq6 = size & 1;
    // Each report: model, unit (2 bytes), time step, then kGfDataBytes of data.
    constexpr size_t kReport = 4 + kGfDataBytes;
    uint32_t now = 0;
    for (size_t at = 0; at + kReport <= size; at += kReport) {
        uint8_t block[kGfDataBytes];
        std::memcpy(block, data + at + 4, sizeof block);
        now += data[at + 3];
        const uint32_t model = data[at] % 24;
        const uint32_t unit = data[at + 1] | uint32_t(data[at + 2]) << 8 | uint32_t(data[at]) << 16;
        const GfInputResult r = GfEncodeInput(gf, model, unit, block, now, now);
        if (r.postCount > 2)
            __builtin_trap();
        for (int i = 0; i < r.postCount; ++i)
            if (r.posts[i].joystick < kGfFirstJoystick || r.posts[i].joystick >= kGfJoysticks)
                __builtin_trap();
        GfTraceInput(gf, now, model, unit, block);
    }
    GfTakeTrace(gf);
    return 0;
}
