// Text and menu records (the kind bit of a record's type and the call a textmenu trap receives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovenet::lua {

// A record: 32-bit type, single-precision number, 32-bit unsigned number, 32-bit text length,
// then the text.
constexpr uint32_t kTextHeaderSize = 16;
constexpr uint32_t kTextMax = 4096;
constexpr uint32_t kTextRecordMax = kTextHeaderSize + kTextMax;
// The type of records made from the monitored text file.
constexpr uint32_t kTextFileType = 0x400;

// 2 for menus (0x200), 4 for 0x300, 8 for 0xFFF, 16 for text-file records, 1 for the rest.
uint32_t TextKindBit(uint32_t type);

// What a textmenu trap is called with: kind, kind 1's type AND 7, bit 8 of the type, the two
// numbers, then the entries (each ending in its zero byte, as the trap sees them).
struct TextMenuCall {
    uint32_t kind = 1;
    uint32_t subType = 0;
    bool flag = false;
    float number = 0;
    uint32_t unsignedNumber = 0;
    std::vector<std::string> entries;
};

// Decodes `size` bytes of a record. The stated length is only believed as far as the bytes held
// (and 4096); no string needs a zero of its own to end. False when not even the header is there.
bool DecodeTextRecord(const uint8_t* bytes, size_t size, TextMenuCall* call);

}  // namespace kovenet::lua
