// The simulator's message text as the display library reads it (128 bytes from the server, any
// content): the waypoint and runway lines stay within what the block can name, and a code that is
// neither gives "<unknown>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/lua/display_lib.h"

using namespace kovenet::lua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t block[kDisplayTextSize] = {};
    std::memcpy(block, data, size < sizeof block ? size : sizeof block);
    for (int code = 1; code <= 2; ++code) {
        const std::string text = DisplayCodeText(block, sizeof block, code);
        // The name is at most the block; the rest is the fixed words and three numbers.
        if (text.size() > kDisplayTextSize + 80)
            std::abort();
        if (!text.empty() && text.compare(0, code == 1 ? 9 : 7, code == 1 ? "Waypoint " : "Runway ") != 0)
            std::abort();
    }
    if (DisplayCodeText(block, sizeof block, 3) != "<unknown>")
        std::abort();
    return 0;
}
