// ButtonKeys: hot keys that press, release or toggle the 288 virtual buttons at 0x3340-0x3363.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_settings.h"

namespace kovenet::client::buttons {

constexpr int kVirtualButtons = 288;
constexpr uint32_t kOffsetVirtualButtons = 0x3340;
constexpr size_t kVirtualButtonBytes = kVirtualButtons / 8;  // 36
constexpr int kButtonKeyIdBase = 10000;

// RegisterHotKey's modifier bits.
constexpr unsigned kModAlt = 1;
constexpr unsigned kModControl = 2;
constexpr unsigned kModShift = 4;
constexpr unsigned kModWin = 8;

enum class ButtonKeyKind : int { Toggle = 1, Press = 2, Release = 3 };

struct ButtonKeyDef {
    std::string name;  // "T5"
    int id = 0;        // 10000 x kind + button
    int vk = 0;
    int shifts = 8;
    unsigned modifiers = 0;
};

// "vk[,shifts]": shifts default 8. False when no virtual key is given.
bool ParseButtonKeyValue(std::string_view value, int* vk, int* shifts);
// 1 Shift, 2 Ctrl, 4 Alt, 32 Win; 8 and 16 add nothing.
unsigned ButtonKeyModifiers(int shifts);

// Reads [ButtonKeys] T, P, R 0-287 in that order, moving an older bare "n" key to "Tn" first.
std::vector<ButtonKeyDef> ReadButtonKeys(const ProfileIo& io);

struct VirtualButtonWrite {
    bool valid = false;
    uint32_t offset = 0;
    uint8_t value = 0;
};

// A ButtonKey hot key: updates the client's own copy and returns the byte to store locally and
// send, made from the server's view of that byte (storeByte) with the one bit replaced.
VirtualButtonWrite ApplyButtonKey(std::array<uint8_t, kVirtualButtonBytes>& own, int id, uint8_t storeByte);

// The server's view of the byte holding `button` with that button's bit set to `on`.
VirtualButtonWrite VirtualButtonByte(int button, bool on, uint8_t storeByte);

}  // namespace kovenet::client::buttons
