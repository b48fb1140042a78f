// Request slot table (keeps the 127 requests in flight, matched back to answers by their block header).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kovenet::client {

constexpr int kSlotCount = 127;
constexpr size_t kSlotNameSize = 260;
constexpr uint8_t kSlotNeededRead = 0x80;
constexpr uint8_t kSlotAnswered = 0x01;

// The first four fields have the shape of the block header (ulSize, ulTime, uSum, fUsed), so a
// block built for the request carries them and the answer finds its slot. The receive path reads
// size, time and flags from its own thread, hence the atomics.
struct RequestSlot {
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> time{0};
    uint16_t sum = 0;
    std::atomic<uint8_t> slotNumber{0};  // index + 1 while in use; 0 = free
    std::atomic<uint8_t> flags{0};
    uint32_t viewOffset = 0;
    uint32_t neededOffset = 0;
    uint8_t* view = nullptr;  // mapped view, or the local request buffer
    size_t viewSize = 0;      // bytes really held at view (the records are never trusted to stay inside)
    void* mapping = nullptr;  // file mapping handle, or none
    int kept = 0;             // the engine's kept mapping this view is (index + 1), or 0
    std::array<char, kSlotNameSize + 1> name{};

    // The block header bytes 0-10: size, time, sum, slot number.
    void Header(uint8_t out[11]) const;
};

struct SlotTable {
    std::array<RequestSlot, kSlotCount> slots;
    int highWater = 0;
    std::mutex lock;
};

RequestSlot* AllocSlot(SlotTable& t);
// header: the 11 bytes of a block header. index receives the slot's index (-1 when none).
RequestSlot* FindSlot(SlotTable& t, const uint8_t* header, int* index);
// The receive path's use: marks the request answered. Returns false when no slot matches.
bool MarkSlotAnswered(SlotTable& t, const uint8_t* header);
// The table half of FreeSlot: clears the name, lowers the high-water count, marks the slot free.
void ReleaseSlot(SlotTable& t, RequestSlot* slot);
int SlotIndex(const SlotTable& t, const RequestSlot* slot);

}  // namespace kovenet::client
