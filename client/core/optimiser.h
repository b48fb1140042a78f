// Request optimiser (keeps the 64-bit destination table and the idle and tick times shared by every request block).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/core/core_log.h"
#include "client/core/offset_store.h"

namespace kovenet::client {

struct RequestEngine;

constexpr uint32_t kDestinationLast = 0x7FFF;

struct DestinationTable {
    std::array<uint64_t, kDestinationLast + 1> entries{};  // index 0 unused
    uint32_t next = 1;
    std::atomic<bool> reset{false};  // set by the connection manager at each connection
};

// Keeps a 64-bit read's destination while it travels as a 32-bit read; returns its index (1-0x7FFF).
uint32_t StoreDestination(DestinationTable& t, const CoreLog& log, uint64_t destination);
// The receive path's half: the destination for an answer's index, clearing the entry (0 when none).
uint64_t TakeDestination(DestinationTable& t, uint32_t index);

struct OptimiserState {
    DestinationTable destinations;
    std::atomic<uint32_t> lastDataSendTime{0};  // set by the send thread when a data-asking block went out
    std::atomic<bool> dataRequest{false};       // a compact read was produced; the send thread clears it
    uint32_t lastTick = 0;                      // the once-per-second timing-down tick
};

constexpr uint32_t kCompactReadKind = 0x7001;
// Destinations of reads that nobody waits for: never sent.
constexpr uint32_t kDestinationNeverSent1 = 0x7FFFFFFF;
constexpr uint32_t kDestinationNeverSent2 = 0x80000001;

// Whether MakeSmallerRequest drops a read record (kind 1) outright when the client is not idle:
// met locally, a destination nobody waits for, or an extended area whose block has arrived.
// storeOffset is StoreOffset(offset).
inline bool ReadDroppedByOptimiser(const OffsetStore& s, uint32_t offset, uint32_t storeOffset, uint32_t size,
                                   uint32_t destination)
{
    if (StoreReadMet(s, storeOffset, size))
        return true;
    if (destination == kDestinationNeverSent1 || destination == kDestinationNeverSent2)
        return true;
    if (IsBit23Form(offset) || (offset & 0xFF0000) == 0)
        return false;
    return s.ext[(offset >> 20) & 0xF].present.load(std::memory_order_acquire) != 0;
}

// True when MakeSmallerRequest would have nothing to do for a block of reads it drops, beyond
// dropping them: the client is not idle (no poll read is due), no once-per-second tick is due
// (no need counter to count down) and nothing is logged. Changes no state.
bool OptimiserWouldOnlyDrop(RequestEngine& e);
constexpr uint32_t kApplicationTagKind = 0xABAC;

// Works in place: block holds length bytes (header and records) inside capacity bytes. Returns the
// new length (0: nothing to send). A block that would outgrow capacity ends at the record that
// does not fit, like a malformed record.
size_t MakeSmallerRequest(RequestEngine& e, uint8_t* block, size_t length, size_t capacity, bool* readNeeded,
                          uint32_t* neededOffset, uint32_t appId);
// The same outside the error trap (MakeSmallerRequest runs it under e.seams.trap).
size_t MakeSmallerRequestUnguarded(RequestEngine& e, uint8_t* block, size_t length, size_t capacity,
                                   bool* readNeeded, uint32_t* neededOffset, uint32_t appId);

// The most a block of requestBytes of records can grow in MakeSmallerRequest: one application tag,
// and at most 11 bytes for every write split in two (a splittable write record has at least 15 bytes).
inline size_t OptimiserGrowthBound(size_t requestBytes)
{
    return 16 + 11 * (requestBytes / 15 + 1);
}

}  // namespace kovenet::client
