// Request slot table: taking, finding and releasing slots under the slot lock.
#include "client/core/request_slots.h"

#include "wire/le.h"

namespace kovenet::client {

// Lays out the 11-byte header that FindSlot parses back: size at 0 and time at 4 as 32-bit values,
// sum at 8, slot number at 10.
void RequestSlot::Header(uint8_t out[11]) const
{
    wire::StoreU32(out, size.load(std::memory_order_relaxed));
    wire::StoreU32(out + 4, time.load(std::memory_order_relaxed));
    wire::StoreU16(out + 8, sum);
    out[10] = slotNumber.load(std::memory_order_relaxed);
}

// Takes the first slot whose number is 0, numbering it index plus one so that 0 always means free.
// Resets its view and flags and raises highWater; returns null when all kSlotCount slots are
// taken.
RequestSlot* AllocSlot(SlotTable& t)
{
    std::lock_guard<std::mutex> guard(t.lock);
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot& s = t.slots[i];
        if (s.slotNumber.load(std::memory_order_relaxed) != 0)
            continue;
        s.slotNumber.store(static_cast<uint8_t>(i + 1), std::memory_order_relaxed);
        s.flags.store(0, std::memory_order_relaxed);
        s.time.store(0, std::memory_order_relaxed);
        s.view = nullptr;
        s.viewSize = 0;
        s.mapping = nullptr;
        s.kept = 0;
        if (i + 1 > t.highWater)
            t.highWater = i + 1;
        return &s;
    }
    return nullptr;
}

RequestSlot* FindSlot(SlotTable& t, const uint8_t* header, int* index)
{
    if (index)
        *index = -1;
    // The top bit of the number byte is masked off, so a header with it set still finds its slot.
    const int number = header[10] & 0x7F;
    const uint32_t size = wire::LoadU32(header);
    const uint32_t time = wire::LoadU32(header + 4);
    std::lock_guard<std::mutex> guard(t.lock);
    // Size and time must match too, so a header from a freed and reused slot finds nothing.
    if (number == 0 || number > t.highWater)
        return nullptr;
    RequestSlot& s = t.slots[number - 1];
    if (s.slotNumber.load(std::memory_order_relaxed) != number || s.time.load(std::memory_order_relaxed) != time ||
        s.size.load(std::memory_order_relaxed) != size)
        return nullptr;
    if (index)
        *index = number - 1;
    return &s;
}

bool MarkSlotAnswered(SlotTable& t, const uint8_t* header)
{
    RequestSlot* s = FindSlot(t, header, nullptr);
    if (!s)
        return false;
    s->flags.fetch_or(kSlotAnswered, std::memory_order_release);
    return true;
}

void ReleaseSlot(SlotTable& t, RequestSlot* slot)
{
    std::lock_guard<std::mutex> guard(t.lock);
    slot->name[0] = '\0';
    const int number = slot->slotNumber.load(std::memory_order_relaxed);
    // Lowers highWater by one only when the top slot is freed; free slots below it still leave
    // highWater above them.
    if (number != 0 && number == t.highWater)
        --t.highWater;
    slot->slotNumber.store(0, std::memory_order_relaxed);
}

int SlotIndex(const SlotTable& t, const RequestSlot* slot)
{
    // Valid only for a slot pointer taken from this table.
    return static_cast<int>(slot - t.slots.data());
}

}  // namespace kovenet::client
