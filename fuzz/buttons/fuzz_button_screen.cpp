// The [ButtonScreen] section as a user may write it: lines are Size, ColourN, Title1, then cell keys
// "0", "1", ...; the screen built from them is then touched and commanded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "client/buttons/button_screen.h"

using namespace kovenet::client;
using namespace kovenet::client::buttons;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // Both screen sides come from the first two bytes as 1 + 4·byte, so they range from 1 to 1021.
    // For example, data[0] = 10 gives a width of 41, and the text starts at byte 2.
    const int width = 1 + data[0] * 4, height = 1 + data[1] * 4;
    std::map<std::string, std::string> keys;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t at = 0;
    int line = 0;
    // The test is `<=`, so text ending in a newline still yields one final empty line. The
    // 2000-line cap bounds the work on inputs made only of newlines.
    while (at <= text.size() && line < 2000) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string v = text.substr(at, end - at);
        const char* fixed[] = {"Size", "Colour1", "Title1", "ShowAlways"};
        keys[line < 4 ? fixed[line] : std::to_string(line - 4)] = v;
        ++line;
        at = end + 1;
    }
    ProfileIo io;
    io.ctx = &keys;
    io.get = [](void* ctx, const char*, const char* key, char* value, size_t n) {
        auto& m = *static_cast<std::map<std::string, std::string>*>(ctx);
        auto it = m.find(key);
        // An empty value is reported as missing, so an empty line leaves that setting at its
        // default.
        if (it == m.end() || it->second.empty())
            return false;
        std::snprintf(value, n, "%s", it->second.c_str());
        return true;
    };
    ButtonScreen s;
    ReadScreenConfig(s, io);
    // The two cell metrics reuse the dimension bytes, giving ranges of 1 to 16 and 1 to 32.
    LayoutScreen(s, width, height, 1 + data[0] % 16, 1 + data[1] % 32);
    ReadCells(s, io);
    for (int i = 0; i < 64; ++i) {
        // Touch points run from -5 to the side plus 4, so some presses land outside the screen on
        // each axis.
        const int x = (i * 37) % (width + 10) - 5, y = (i * 53) % (height + 10) - 5;
        ButtonDown(s, x, y);
        // Every cell of the current page is painted, in the pressed state on odd rounds.
        for (int c = s.page * s.layout.perPage; c < s.page * s.layout.perPage + s.layout.perPage; ++c)
            PaintOf(s, c, (i & 1) != 0);
        ButtonUp(s, x, y);
        // The command ids step by 5 upward from 0x80000000.
        ScreenCommand(s, 0x80000000u + static_cast<uint32_t>(i * 5), static_cast<uint32_t>(i) * 0x01030507u);
    }
    return 0;
}
