// Raw keyboards (keeps the 16-slot keyboard table and its [Keyboards] numbering, the routing of a
// raw key event, the CDU key word and the TSR checklist keys with their pulses).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_settings.h"

namespace kovenet::client::input {

constexpr int kKeyboardSlots = 16;
constexpr size_t kKeyboardNameMax = 259;  // a device name as kept and written to [Keyboards]
constexpr int64_t kTargetNone = 0;
constexpr int64_t kTargetLeftCdu = -1;
constexpr int64_t kTargetRightCdu = -2;

constexpr uint32_t kCduKeyOffset = 0x5428;
constexpr uint32_t kCduRunningOffset = 0x5404;   // 16 bits, non-zero while the left CDU program runs
constexpr uint32_t kRcduRunningOffset = 0x554B;  // byte, non-zero while the right CDU program runs
constexpr uint32_t kChecklistPanelOffset = 0x6DCE;
constexpr uint32_t kChecklistPulseOffset = 0x6DB3;

struct KeyboardSlot {
    std::string name;      // raw input device name; empty: the slot is free
    uintptr_t device = 0;  // raw input device handle; 0 while that keyboard is not plugged in
    int64_t target = kTargetNone;  // a program's thread identifier, or one of the CDU targets
};

struct KeyboardTable {
    std::array<KeyboardSlot, kKeyboardSlots> slot{};
    bool listed = false;      // the device list is read once per run
    bool registered = false;  // raw keyboard input is registered once per run
};

// One keyboard as the raw input device list gives it.
struct RawKeyboardDevice {
    uintptr_t handle = 0;
    std::string name;
};

// A device name fit to keep and to write to the INI: cut at the first control character and to
// kKeyboardNameMax characters (the names come from device drivers).
std::string KeyboardNameFrom(std::string_view raw);

// Reads [Keyboards] 1-16 and gives each present keyboard its slot: the one of its name, else the
// first slot without a name, which is then written back so that the number stays the same in
// later runs. Returns how many slots hold a present keyboard. Does its work once per table.
int ListKeyboards(KeyboardTable& table, const std::vector<RawKeyboardDevice>& devices, const ProfileIo& io);

// A raw key event: the device it came from, its make code, virtual key and keyboard message.
struct RawKeyEvent {
    uintptr_t device = 0;
    uint16_t makeCode = 0;
    uint16_t vk = 0;
    uint32_t message = 0;
};

// What becomes of a raw key event.
struct RawKeyRoute {
    enum Kind : uint8_t { kDrop, kCdu, kThread } kind = kDrop;
    bool rightCdu = false;
    uint32_t thread = 0;
    uint32_t lParam = 0;  // (make code << 16) | 1, with bits 30 and 31 for a release
};
uint32_t RawKeyLParam(const RawKeyEvent& e);
RawKeyRoute RouteRawKey(const KeyboardTable& table, const RawKeyEvent& e);

// The CDU key word: per CDU the remembered modifier and toggle bits.
struct CduState {
    std::array<uint16_t, 2> remembered{0, 0x4000};  // left, right (bit 14 marks the right CDU)
};
// A key event for one CDU; true when *word is to be written to kCduKeyOffset.
bool CduKey(CduState& cdu, bool right, uint32_t message, uint8_t vk, uint16_t* word);

// ---- TSR checklist ------------------------------------------------------------------------------

constexpr uint32_t kChecklistFirstId = 0xBAD0;
constexpr int kChecklistKeyCount = 5;
// Page Up, Page Down, Enter, Backspace, Delete: hot key 0xBAD0 + i is key i.
constexpr std::array<uint8_t, kChecklistKeyCount> kChecklistKeys = {33, 34, 13, 8, 46};
constexpr uint32_t kChecklistOff = 0x8000;
constexpr uint32_t kChecklistCdu = 0;
constexpr uint32_t kChecklistRcdu = 0x4000;

// TSRchecklist: "CDU" or "RCDU" (on their first three or four letters); anything else keeps current.
uint32_t ChecklistMode(std::string_view value, uint32_t current);

struct ChecklistState {
    uint32_t mode = kChecklistOff;
    bool registrationTried = false;
    uint16_t toggle = 0;
    int lastEditKey = -1;  // 3 (Backspace) or 4 (Delete) when one was the last key
    uint32_t lastEditTime = 0;
    bool pulsing = false;
    uint32_t pulseStart = 0;
    std::array<int, 4> counters{};
};

// What the checklist needs from outside: the local offsets, the write path, key delivery, the log.
struct ChecklistIo {
    void* ctx = nullptr;
    uint8_t (*readByte)(void* ctx, uint32_t offset) = nullptr;
    uint16_t (*readWord)(void* ctx, uint32_t offset) = nullptr;
    void (*writeByte)(void* ctx, uint32_t offset, uint8_t value) = nullptr;
    void (*writeWord)(void* ctx, uint32_t offset, uint16_t value) = nullptr;
    void (*deliverKey)(void* ctx, uint8_t vk) = nullptr;  // to the foreground thread's focus window
    void (*log)(void* ctx, const std::string& line) = nullptr;  // null: no "To CDU" lines
};

// Hot key 0xBAD0-0xBAD4 at time now (ms).
void OnChecklistKey(ChecklistState& c, uint32_t id, uint32_t now, const ChecklistIo& io);
// The main timer's pulse step.
void ChecklistPulseStep(ChecklistState& c, uint32_t now, const ChecklistIo& io);

}  // namespace kovenet::client::input
