// ButtonKeys: the [ButtonKeys] section and what a hot key does to the virtual-button bytes.
#include "client/buttons/button_keys.h"

#include <cstdio>

namespace kovenet::client::buttons {

// The defaults {0, 8} mean a value with one number keeps shifts at 8: "65" gives vk 65 and shifts
// 8, while "65,3" gives shifts 3. A value that parses no number, or whose first number is zero or
// negative, is rejected and leaves *vk and *shifts untouched.
bool ParseButtonKeyValue(std::string_view value, int* vk, int* shifts)
{
    int numbers[2] = {0, 8};
    if (ParseNumberList(value, numbers, 2) < 1 || numbers[0] <= 0)
        return false;
    *vk = numbers[0];
    *shifts = numbers[1];
    return true;
}

// Maps the profile's shift bits onto the hot-key modifier bits. For example, shifts 3 (Shift and
// Ctrl) gives 4 | 2 = 6, and the default 8 gives 0.
unsigned ButtonKeyModifiers(int shifts)
{
    unsigned m = 0;
    if (shifts & 1)
        m |= kModShift;
    if (shifts & 2)
        m |= kModControl;
    if (shifts & 4)
        m |= kModAlt;
    if (shifts & 32)
        m |= kModWin;
    return m;
}

// Without a getter nothing is read, and the bare-key move also needs a putter. Each accepted key
// gets id 10000 × (k + 1) + n, so T, P and R map to kinds 1, 2 and 3 (Toggle, Press, Release):
// "P5" becomes 20005.
std::vector<ButtonKeyDef> ReadButtonKeys(const ProfileIo& io)
{
    std::vector<ButtonKeyDef> keys;
    if (!io.get)
        return keys;
    static constexpr char kLetters[3] = {'T', 'P', 'R'};
    char value[128];
    for (int n = 0; n < kVirtualButtons; ++n) {
        char bare[8];
        std::snprintf(bare, sizeof bare, "%d", n);
        // The bare value is copied to "Tn" and the bare key is written with a null value, so the
        // lookups that follow find it as a toggle key.
        if (io.put && io.get(io.ctx, "ButtonKeys", bare, value, sizeof value)) {
            char moved[8];
            std::snprintf(moved, sizeof moved, "T%d", n);
            io.put(io.ctx, "ButtonKeys", moved, value);
            io.put(io.ctx, "ButtonKeys", bare, nullptr);
        }
        for (int k = 0; k < 3; ++k) {
            char name[8];
            std::snprintf(name, sizeof name, "%c%d", kLetters[k], n);
            if (!io.get(io.ctx, "ButtonKeys", name, value, sizeof value))
                continue;
            ButtonKeyDef d;
            if (!ParseButtonKeyValue(value, &d.vk, &d.shifts))
                continue;
            d.name = name;
            d.id = kButtonKeyIdBase * (k + 1) + n;
            d.modifiers = ButtonKeyModifiers(d.shifts);
            keys.push_back(d);
        }
    }
    return keys;
}

// Button n sits in byte n >> 3 at bit n & 7: button 13 writes offset 0x3341 with bit 0x20 set or
// cleared in storeByte. A button out of range returns valid == false.
VirtualButtonWrite VirtualButtonByte(int button, bool on, uint8_t storeByte)
{
    VirtualButtonWrite w;
    if (button < 0 || button >= kVirtualButtons)
        return w;
    const uint8_t bit = static_cast<uint8_t>(1u << (button & 7));
    w.valid = true;
    w.offset = kOffsetVirtualButtons + static_cast<uint32_t>(button >> 3);
    w.value = static_cast<uint8_t>(on ? (storeByte | bit) : (storeByte & ~bit));
    return w;
}

// id 10013 decodes to kind 1 (Toggle) and button 13. Toggle flips the bit in the client's own
// byte, Press sets it and Release clears it. The resulting state is then applied to storeByte, so
// the other seven bits come from the server's view, not from own. A bad id returns an invalid
// write and leaves own untouched.
VirtualButtonWrite ApplyButtonKey(std::array<uint8_t, kVirtualButtonBytes>& own, int id, uint8_t storeByte)
{
    const int kind = id / kButtonKeyIdBase;
    const int n = id % kButtonKeyIdBase;
    if (kind < 1 || kind > 3 || n < 0 || n >= kVirtualButtons)
        return {};
    uint8_t& mine = own[static_cast<size_t>(n >> 3)];
    const uint8_t bit = static_cast<uint8_t>(1u << (n & 7));
    bool on = false;
    if (kind == static_cast<int>(ButtonKeyKind::Press))
        on = true;
    else if (kind == static_cast<int>(ButtonKeyKind::Toggle))
        on = (mine & bit) == 0;
    mine = static_cast<uint8_t>(on ? (mine | bit) : (mine & ~bit));
    return VirtualButtonByte(n, on, storeByte);
}

}  // namespace kovenet::client::buttons
