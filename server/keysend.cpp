// KeySends from buttons (which entries fire on a change, and the ring they go into).
#include "server/keysend.h"

namespace kovenet::server {

// The low 9 bits give the button: joystick = button / 32 and bit = button % 32. For example, entry
// 37 | 1 << 13 is joystick 1, bit 5, in release mode. The numbers returned are the entry index
// plus 1.
std::vector<int> KeySendsToFire(const ServerConfig& config, const ButtonWords& before, const ButtonWords& now)
{
    std::vector<int> fired;
    for (int i = 0; i < kKeySendCount; ++i) {
        const int32_t entry = config.keySend[static_cast<size_t>(i)];
        if (entry < 0) continue;
        const int button = entry & 0x1FF;
        const int joystick = button >> 5;
        if (joystick >= kJoysticks) continue;
        const uint32_t bit = 1u << (button & 31);
        const uint32_t was = before[static_cast<size_t>(joystick)] & bit;
        const uint32_t is = now[static_cast<size_t>(joystick)] & bit;
        if (was == is) continue;
        const int mode = (entry >> 13) & 3;
        if ((mode == 0 && is != 0) || (mode == 1 && is == 0) || mode >= 2) fired.push_back(i + 1);
    }
    return fired;
}

int PutKeySend(uint8_t* ring, uint8_t number)
{
    // The counter's low four bits pick the slot. The uint8_t counter wraps at 256, a multiple of
    // 16, so the slots keep cycling in order.
    const int at = ring[0] & (kKeySendRingSize - 1);
    ring[1 + at] = number;
    ring[0] = static_cast<uint8_t>(ring[0] + 1);
    return at;
}

}  // namespace kovenet::server
