// Joystick button scanning (keeps the snapshot of 16 joysticks and decides what goes to the server).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovenet::client::buttons {

constexpr int kJoysticks = 16;
constexpr size_t kSnapshotBytes = kJoysticks + 4 * kJoysticks;  // hats, then button words
constexpr uint32_t kOffsetButtonChange = 0x8000;
constexpr uint32_t kRescanMs = 5000;
constexpr uint32_t kJoyReturnButtons = 0x80;
constexpr uint32_t kJoyReturnPovCts = 0x200;
constexpr uint32_t kJoyReturnAll = 0xFF;
constexpr uint32_t kEpicFlags = 0x10000000;
constexpr uint32_t kEpicSignature = 0x43495045;  // "EPIC"
constexpr uint32_t kEpicWords = 64;              // command word, then the reply

// The platform's joystick record, field for field (13 DWORDs, 52 bytes).
struct JoyInfo {
    uint32_t dwSize = 0;
    uint32_t dwFlags = 0;
    uint32_t dwXpos = 0, dwYpos = 0, dwZpos = 0, dwRpos = 0, dwUpos = 0, dwVpos = 0;
    uint32_t dwButtons = 0;
    uint32_t dwButtonNumber = 0;
    uint32_t dwPOV = 0;
    uint32_t dwReserved1 = 0;
    uint32_t dwReserved2 = 0;
};
static_assert(sizeof(JoyInfo) == 52, "the joystick record is 13 DWORDs");

// The one way to the joysticks: a joyGetPosEx, 0 on success. The EPIC card's requests carry the
// buffer's address in the 32-bit dwReserved2, so the buffer must lie below 4 GB: epicBuffer is
// null (and EPIC unused) where the platform could not place it there.
struct JoySeams {
    void* ctx = nullptr;
    uint32_t (*getPosEx)(void* ctx, uint32_t id, JoyInfo* info) = nullptr;
    uint32_t* epicBuffer = nullptr;  // kEpicWords words
    uint32_t epicAddress = 0;        // the same buffer as the card sees it
    void (*log)(void* ctx, const char* text) = nullptr;
    bool basicLog = false;
};

struct JoySnapshot {
    std::array<uint8_t, kJoysticks> hat{};
    std::array<uint32_t, kJoysticks> buttons{};
};

struct ScannerState {
    int epicIndex = -1;
    int rescan = 1;  // 1 only before the first scan, -1 requested, 0 none
    bool answered = false;
    uint32_t lastRescan = 0;
    JoySnapshot snapshot;
};

struct ScanResult {
    bool changed = false;
    uint32_t wParam = 0;  // byte count for the change block: 20 + 4 x highest joystick with new buttons
};

// Point-of-view value to the code sent: 0 centred, 32-39 the eight directions.
uint8_t HatCode(uint32_t pov);

// One scan at time `now`.
ScanResult ScanJoysticks(ScannerState& state, const JoySeams& seams, uint32_t now);

// The snapshot as sent: 16 hat bytes, then the button words of joysticks 0 to 15 (little-endian).
std::array<uint8_t, kSnapshotBytes> SnapshotBytes(const JoySnapshot& snapshot);

// The change block: one write at 0x8000. lParam non-zero: a unit's {lParam, wParam}; else a zero
// word and the first wParam bytes of the snapshot (held to the snapshot's size).
std::vector<uint8_t> BuildButtonChangeBlock(const JoySnapshot& snapshot, uint32_t wParam, uint32_t lParam);

// A one-byte write (a virtual-button byte) as a block of its own.
std::vector<uint8_t> BuildButtonKeyBlock(uint32_t offset, uint8_t value);

}  // namespace kovenet::client::buttons
