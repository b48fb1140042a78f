// Request engine (keeps all the state behind ProcessRequest: store, slots, optimiser, applications, Deny, buffers).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/core/buffers.h"
#include "client/core/client_apps.h"
#include "client/core/core_log.h"
#include "client/core/deny.h"
#include "client/core/mapping_cache.h"
#include "client/core/offset_store.h"
#include "client/core/optimiser.h"
#include "client/core/request_slots.h"
#include "client/core/trap.h"

namespace kovenet::client {

constexpr uint32_t kKindRead = 1;
constexpr uint32_t kKindWrite = 2;
constexpr uint32_t kKindRead64 = 4;
constexpr uint32_t kKindSpecial = 0xABAC;
constexpr uint32_t kMaxWaiters = 4;
constexpr uint32_t kViewOffsetLimit = 0xFFFE;
constexpr uint32_t kFileCopyDataMax = 536;

// Low two bits 01 or 10 replace the kind; 00 and 11 leave it.
inline uint32_t NormaliseKind(uint32_t kind)
{
    const uint32_t low = kind & 3;
    return (low == 1 || low == 2) ? low : kind;
}

// What the engine needs from the platform and from subsystems that arrive later. Null pointers
// mean "absent" and are safe, except where noted.
struct EngineSeams {
    void* ctx = nullptr;
    uint32_t (*nowMs)(void* ctx, bool precise) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    // MessageLoop(window, -1): pumps what is pending; negative when the program is quitting.
    int (*pumpMessages)(void* ctx) = nullptr;
    // Adds a block to the send queue, which owns it from then on (and frees it with FreeBuffer).
    void (*sendBlock)(void* ctx, uint8_t* block, uint32_t length) = nullptr;
    bool (*sendQueueEmpty)(void* ctx) = nullptr;
    int (*connectionState)(void* ctx) = nullptr;  // 1 = fully connected
    bool (*closing)(void* ctx) = nullptr;
    bool (*journalHookActive)(void* ctx) = nullptr;
    // Lua write intercept: true when a script claims writes to this offset.
    bool (*luaWriteIntercept)(void* ctx, uint32_t offset, uint32_t size) = nullptr;
    // Hands a claimed write's bytes to the scripts (before the store's value replaces them).
    void (*luaInterceptWrite)(void* ctx, uint32_t offset, uint32_t size, const uint8_t* data) = nullptr;
    void (*fileCopyStart)(void* ctx, const uint8_t* data, uint32_t length) = nullptr;
    uint32_t (*programPid)(void* ctx, int programIndex) = nullptr;
    // Request log line of the logging subsystem; data is null for lines without bytes.
    void (*requestLog)(void* ctx, uint32_t offset, uint32_t size, const uint8_t* data, uint32_t slotTime, bool isRead,
                       uint8_t slotFlags) = nullptr;
    // Named file mappings from global atoms (Windows layer).
    bool (*atomName)(void* ctx, uint32_t atom, char* name, size_t nameSize) = nullptr;
    void* (*openMapping)(void* ctx, const char* name) = nullptr;
    uint8_t* (*mapView)(void* ctx, void* mapping, size_t* viewSize) = nullptr;
    void (*unmapView)(void* ctx, uint8_t* view) = nullptr;
    void (*closeMapping)(void* ctx, void* mapping) = nullptr;
    // The error trap: MakeSmallerRequest runs under it, reported by its own name.
    TrapSeam trap;
};

struct EngineSettings {
    uint32_t applicationDelay = 0;  // WaitForNewData lives in the store's settings
    uint32_t pollInterval = 2000;
};

struct RequestEngine {
    OffsetStore* store = nullptr;  // not owned
    SlotTable slots;
    OptimiserState optimiser;
    DenyTable deny;
    ClientNameList apps;
    ProcessLookup processLookup;
    BufferPool buffers;
    MappingCache mappings;  // main thread only, as every request from another process
    EngineSettings settings;
    EngineSeams seams;
    std::atomic<uint32_t> waiters{0};
    uint32_t startTime = 0;
    // A request whose reads are all met skips building and optimising a block that would come
    // out empty. Off only to compare the shortcut against the full path (pass 0 then learns
    // nothing for it and copies nothing ahead of pass 1).
    bool metShortcut = true;

    CoreLog& Log() { return store->log; }
};

// Heap-allocated (the destination table alone is 256 KiB).
std::unique_ptr<RequestEngine> CreateRequestEngine(OffsetStore& store);

uint32_t EngineNow(const RequestEngine& e, bool precise);

// Returns 1 when the request was processed, 0 when refused. For a local request the caller has
// put the buffer in slot->view and its length in slot->viewSize, and passes atom 0.
int ProcessRequest(RequestEngine& e, RequestSlot* slot, uint32_t atom, uint32_t viewOffset, bool isLocal);
// Bytes to allocate for the block of a request of size record bytes: the block itself (header and
// status read) and the room the optimiser may grow it by. Counted in 64 bits, so that no request
// size can wrap it in a 32-bit program.
uint64_t RequestBlockBytes(uint32_t size);

// One walk over the records at slot.view + viewOffset, never outside slot.viewSize bytes.
// Returns the number of write records seen.
uint32_t ProcessRequestData(RequestEngine& e, RequestSlot& slot, uint32_t viewOffset, int pass, uint32_t appId,
                            bool isLocal);

// A read record as pass 0 found it, checked against the area's bounds.
struct PlannedRead {
    uint8_t* data;
    uint32_t offset;
    uint32_t size;
    uint8_t flags;  // kPlanned...
};
constexpr uint8_t kPlannedPassZero = 0x01;    // one of the pass-0 offsets: served in pass 0
constexpr uint8_t kPlannedWithinView = 0x02;  // data ends within the view's first 64 KiB
constexpr uint8_t kPlannedCopied = 0x04;      // already copied out of Data by pass 0 (see below)
constexpr size_t kPlannedReadsMax = 128;

// What pass 0 learns for the shortcut of a request met wholly from the store.
struct PassZeroSummary {
    // Every record up to the end of the list is a plain read that MakeSmallerRequest would drop
    // when the client is not idle (met locally, never answered, or an extended area present).
    bool allReadsDropped = false;
    // Reads pass 1 still has to serve: neither pass-0 offsets nor copied by pass 0 already.
    size_t toServe = 0;
    // The reads, in order, while allReadsDropped holds; filled only when pass 1 will need them
    // (kept: request lines are logged) and left unfilled past kPlannedReadsMax.
    size_t reads = 0;
    bool kept = false;
    std::array<PlannedRead, kPlannedReadsMax> read;
};

// ProcessRequestData with a summary (may be null). Pass 0 fills it, and while the shortcut is
// still possible it copies plain reads out of Data already: should the request go to the server
// after all, pass 1 serves them again after the wait, so only the shortcut relies on those copies.
// Pass 1 given a summary whose reads all fitted finishes from it without walking the records
// again: only for a request that nothing was sent or waited for, so that nothing ran in between.
uint32_t ProcessRequestData(RequestEngine& e, RequestSlot& slot, uint32_t viewOffset, int pass, uint32_t appId,
                            bool isLocal, PassZeroSummary* summary);

// Unmaps and closes the request area when atom is non-zero (a kept one stays mapped for the
// application's next request), then frees the slot.
void FreeSlot(RequestEngine& e, RequestSlot* slot, uint32_t atom);

}  // namespace kovenet::client
