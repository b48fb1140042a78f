// ProcessRequest: one application request from opening its area to releasing its slot, with the bounded wait.
#include <algorithm>
#include <cstring>

#include "client/core/request_engine.h"
#include "wire/block.h"
#include "wire/le.h"

namespace kovenet::client {

using wire::StoreU32;

namespace {

// The read of 0x330F-0x3321 that ends every request block: KeySend position and ring, shutdown word.
constexpr uint32_t kStatusReadOffset = 0x330F;
// 0x330F through 0x3321 inclusive is 19 bytes. The record adds a 16-byte header (35), and the
// block adds the 11-byte header (46).
constexpr uint32_t kStatusReadBytes = 19;
constexpr size_t kStatusReadSize = 16 + kStatusReadBytes;
constexpr size_t kBlockExtra = wire::kBlockHeaderSize + kStatusReadSize;  // 46

void Step(RequestEngine& e, const char* text)
{
    if (e.Log().FullDetail())
        LogLine(e.Log(), 0, "%s", text);
}

// With no sleep seam nothing waits. SleepMs(e, 0) is the yield in the wait loop.
void SleepMs(RequestEngine& e, uint32_t ms)
{
    if (e.seams.sleepMs)
        e.seams.sleepMs(e.seams.ctx, ms);
}

// waiters counts the requests waiting at once across threads. Once there are more than
// kMaxWaiters, each loop pass ends its wait at once. The wait also ends on closing, on timeout,
// while the journal hook is active, when the slot is answered, when the needed byte arrives, or
// when message pumping reports termination.
void WaitForAnswer(RequestEngine& e, RequestSlot* slot, uint32_t startTime, uint32_t waitTime, bool isLocal)
{
    CoreLog& log = e.Log();
    const EngineSeams& k = e.seams;
    e.waiters.fetch_add(1);
    for (;;) {
        if (k.closing && k.closing(k.ctx))
            break;
        const uint8_t flags = slot->flags.load(std::memory_order_acquire);
        const bool neededRead = (flags & kSlotNeededRead) != 0;
        if (EngineNow(e, true) - startTime >= waitTime || e.waiters.load() > kMaxWaiters ||
            (k.journalHookActive && k.journalHookActive(k.ctx))) {
            if (log.FullDetail())
                LogLine(log, 0, "%s",
                        (log.config.level & 1) && neededRead ? "ProcessRequest: timed out waiting for response"
                                                             : "ProcessRequest: exiting wait loop");
            break;
        }
        // The needed byte arriving ends the wait even before the slot's answered flag is set.
        const bool neededKnown = neededRead && StoreKnown(*e.store, slot->neededOffset);
        if ((flags & kSlotAnswered) || neededKnown) {
            if (log.Debug() && (flags == (kSlotNeededRead | kSlotAnswered) || neededKnown))
                LogLine(log, 0, "ProcessRequest: needed read accomplished");
            break;
        }
        SleepMs(e, 0);
        // Messages are pumped only for requests that are not local; a negative result ends the
        // wait.
        if (!isLocal && k.pumpMessages && k.pumpMessages(k.ctx) < 0) {
            if (log.Debug())
                LogLine(log, 0, "ProcessRequest: exiting wait loop due to termination");
            break;
        }
    }
    // Every break above leads here, so the count is always given back.
    e.waiters.fetch_sub(1);
}

}  // namespace

// The allocation is the filled length (size + 46) plus whatever part of the optimiser's worst
// growth over the 35 + size record bytes exceeds kBufferSpare. Example: size 100 gives length 146
// and growth 16 + 11 * (135 / 15 + 1) = 126. The sums are done in 64 bits, so a size near 4 GiB
// does not wrap.
uint64_t RequestBlockBytes(uint32_t size)
{
    const uint64_t length = uint64_t{size} + kBlockExtra;
    // The optimiser grows a block in place; make sure even a request of many split writes fits.
    const uint64_t records = uint64_t{size} + kStatusReadSize;
    const uint64_t growth = 16 + 11 * (records / 15 + 1);  // OptimiserGrowthBound, without its size_t
    return length + (growth > kBufferSpare ? growth - kBufferSpare : 0);
}

std::unique_ptr<RequestEngine> CreateRequestEngine(OffsetStore& store)
{
    // Null when memory cannot be had. The buffers log points into the store, so the store has to
    // outlive the engine.
    std::unique_ptr<RequestEngine> e(new (std::nothrow) RequestEngine());
    if (e) {
        e->store = &store;
        e->buffers.log = &store.log;
    }
    return e;
}

uint32_t EngineNow(const RequestEngine& e, bool precise)
{
    // With no clock seam the time is always 0, so every wait times out at once.
    return e.seams.nowMs ? e.seams.nowMs(e.seams.ctx, precise) : 0;
}

// Atom 0 has no mapping, so only the slot is released. A mapping taken back by ReturnKeptMapping
// is kept for reuse and only unlinked from the slot; otherwise the view is unmapped and the
// mapping closed. The slot is released in every case.
void FreeSlot(RequestEngine& e, RequestSlot* slot, uint32_t atom)
{
    if (atom != 0 && ReturnKeptMapping(e, *slot, EngineNow(e, false))) {
        slot->view = nullptr;
        slot->viewSize = 0;
        slot->mapping = nullptr;
    } else if (atom != 0) {
        if (slot->view) {
            if (e.seams.unmapView)
                e.seams.unmapView(e.seams.ctx, slot->view);
            if (e.Log().Debug())
                LogLine(e.Log(), 0, "FreeSlot releases pView");
        }
        if (slot->mapping) {
            if (e.seams.closeMapping)
                e.seams.closeMapping(e.seams.ctx, slot->mapping);
            if (e.Log().Debug())
                LogLine(e.Log(), 0, "FreeSlot releases hMap");
        }
        slot->view = nullptr;
        slot->viewSize = 0;
        slot->mapping = nullptr;
    }
    ReleaseSlot(e.slots, slot);
}

// Returns 0 when the request area cannot be named or opened (its slot is already freed), and 1
// otherwise. ProcessRequestData runs twice: pass 0 before the block is built, pass 1 after any
// answer.
int ProcessRequest(RequestEngine& e, RequestSlot* slot, uint32_t atom, uint32_t viewOffset, bool isLocal)
{
    CoreLog& log = e.Log();
    const EngineSeams& k = e.seams;
    // Pass 0 sets size to the bytes of records in the area; it stays 0 when there is nothing to
    // send.
    slot->size.store(0, std::memory_order_relaxed);
    slot->viewOffset = viewOffset;
    uint32_t appId = 0;
    uint32_t* appBytes = nullptr;

    if (atom != 0) {
        Step(e, "ProcessRequest: Getting Atom Name");
        slot->name[0] = '\0';
        const bool named = k.atomName && k.atomName(k.ctx, atom, slot->name.data(), kSlotNameSize);
        // The terminator is forced so that a name filled to the buffer's full size stays a string.
        slot->name[kSlotNameSize] = '\0';
        if (!named || slot->name[0] == '\0' || viewOffset >= kViewOffsetLimit) {
            FreeSlot(e, slot, atom);
            return 0;
        }
        // A kept mapping for this atom is reused. Otherwise the area is opened and mapped, then
        // kept for the next request.
        if (!TakeKeptMapping(e, *slot, atom)) {
            Step(e, "ProcessRequest: Opening File Mapping");
            slot->mapping = k.openMapping ? k.openMapping(k.ctx, slot->name.data()) : nullptr;
            if (!slot->mapping) {
                FreeSlot(e, slot, atom);
                return 0;
            }
            Step(e, "ProcessRequest: Getting a View");
            size_t viewSize = 0;
            slot->view = k.mapView ? k.mapView(k.ctx, slot->mapping, &viewSize) : nullptr;
            if (!slot->view) {
                FreeSlot(e, slot, atom);
                return 0;
            }
            slot->viewSize = viewSize;
            KeepMapping(e, *slot, atom, EngineNow(e, false));
        }
        // appBytes, when given, counts the request bytes of this application.
        appId = IdentifyClientApp(e.apps, log, e.processLookup, atom, slot->name.data(), &appBytes);
    }
    // The request time is stamped only when some logging is on.
    if (log.config.level != 0 || log.config.debug != 0)
        slot->time.store(EngineNow(e, false) - e.startTime, std::memory_order_relaxed);

    Step(e, "ProcessRequest: processing the request");
    // Pass 0 prepares the shortcut only when it could be taken: its early copies into the area
    // would otherwise show in the dumps of the debug and internal-check logging. Whether the
    // client is idle or the tick due is judged once, here, as if the optimiser ran this moment.
    PassZeroSummary summary;
    const bool shortcutPossible = e.metShortcut && !(log.config.level & 0x20) && OptimiserWouldOnlyDrop(e);
    ProcessRequestData(e, *slot, viewOffset, 0, appId, isLocal, shortcutPossible ? &summary : nullptr);

    bool lost = false;
    const uint32_t size = slot->size.load(std::memory_order_relaxed);
    if (size != 0) {
        if (appBytes)
            *appBytes += size;
        Step(e, "ProcessRequest: dealing with response");
    }
    // When every read is met (the appended status read too) and the optimiser has nothing else to
    // do, the block it would be given comes back empty: nothing is sent and nothing waited for,
    // so the block is not built at all.
    const bool metLocally = size != 0 && summary.allReadsDropped &&
                            ReadDroppedByOptimiser(*e.store, kStatusReadOffset, kStatusReadOffset, kStatusReadBytes, 0);
    if (size != 0 && !metLocally) {
        const uint64_t bytes = RequestBlockBytes(size);
        // length is what is filled in; bytes (at least length) is what is allocated, leaving the
        // optimiser room to grow the block.
        const size_t length = static_cast<size_t>(uint64_t{size} + kBlockExtra);
        // A size the allocator could not even be asked for is refused (and counted) as one too large.
        uint8_t* block = AllocBuffer(e.buffers, kPurposeSendRequest,
                                     bytes <= kBufferMaxSize ? static_cast<size_t>(bytes) : kBufferMaxSize + 1);
        if (!block) {
            lost = true;
        } else {
            // The wait is timed from here, so building and shrinking the block count toward the
            // application delay.
            const uint32_t startTime = EngineNow(e, true);
            slot->Header(block);
            std::memcpy(block + wire::kBlockHeaderSize, slot->view + viewOffset, size);
            uint8_t* status = block + wire::kBlockHeaderSize + size;
            StoreU32(status, kKindRead);
            StoreU32(status + 4, kStatusReadOffset);
            StoreU32(status + 8, kStatusReadBytes);
            // Clears the status read's destination word and its 19 data bytes.
            std::memset(status + 12, 0, kStatusReadSize - 12);
            StoreU32(block, static_cast<uint32_t>(size + kStatusReadSize));
            // The optimiser recomputes the sum of what it keeps; only a dump would show this one.
            if (log.Debug())
                wire::StoreU16(block + 8, wire::BlockSum(block + wire::kBlockHeaderSize, size + kStatusReadSize));

            bool needed = false;
            uint32_t neededOffset = 0;
            const size_t newLength =
                MakeSmallerRequest(e, block, length, BufferCapacity(block), &needed, &neededOffset, appId);
            // With the needed flag and offset set, WaitForAnswer also ends once that byte has
            // arrived.
            if (needed) {
                slot->neededOffset = neededOffset;
                slot->flags.fetch_or(kSlotNeededRead, std::memory_order_relaxed);
                if (log.Debug()) {
                    uint8_t header[11];
                    slot->Header(header);
                    int index = -1;
                    const RequestSlot* again = FindSlot(e.slots, header, &index);
                    LogLine(log, 0,
                            "READNEEDED: Offset %04X, p=%08X, p2=%08X, nslot=%d, p->fDone=x%02X, p->dwOffNeeded=%04X",
                            neededOffset, SlotIndex(e.slots, slot) + 1u, again ? SlotIndex(e.slots, again) + 1u : 0u,
                            index, slot->flags.load(), slot->neededOffset);
                }
            }
            const bool connected = k.connectionState && k.connectionState(k.ctx) == 1;
            if (newLength != 0 && connected && k.sendBlock) {
                // A request needing unseen data waits at least waitForNewData; any other waits
                // applicationDelay, and a wait of 0 skips waiting.
                const uint32_t wait =
                    needed ? std::max(e.store->settings.waitForNewData, e.settings.applicationDelay)
                           : e.settings.applicationDelay;
                if (log.Debug())
                    LogLine(log, 0, "Adding Request Block now ...");
                k.sendBlock(k.ctx, block, static_cast<uint32_t>(newLength));
                if (wait != 0)
                    WaitForAnswer(e, slot, startTime, wait, isLocal);
            } else {
                FreeBuffer(e.buffers, block);
                // Counts as lost only when there was something to send; a block the optimiser
                // emptied is not lost.
                lost = newLength != 0;
            }
        }
    }

    Step(e, "ProcessRequest: preparing results");
    // Pass 1 gets the summary only when the block was skipped as met locally.
    ProcessRequestData(e, *slot, viewOffset, 1, appId, isLocal, metLocally ? &summary : nullptr);
    if (lost && log.config.level > 2)
        LogLine(log, 0, "ProcessRequest: Block not sent (lost)!!");
    FreeSlot(e, slot, atom);
    // Delays up to 5 ms are slept here after each request; a delay of 0 yields.
    if (e.settings.applicationDelay <= 5)
        SleepMs(e, e.settings.applicationDelay);
    Step(e, "ProcessRequest: Exit");
    return 1;
}

}  // namespace kovenet::client
