// ProcessRequestData: one walk over an application's request records, bounded by the area really held.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "client/core/request_engine.h"
#include "wire/le.h"

namespace kovenet::client {

using wire::LoadU32;
using wire::StoreU32;

namespace {

struct Walk {
    RequestEngine& e;
    RequestSlot& slot;
    uint8_t* base;
    uint64_t areaSize;
    int pass;
    uint32_t appId;
};

// The rule for every record: header, data and one DWORD after it lie inside the request area.
bool Fits(const Walk& w, uint64_t pos, uint64_t bytes)
{
    return pos + bytes <= w.areaSize;
}

inline void RequestLog(const Walk& w, uint32_t offset, uint32_t size, const uint8_t* data, bool isRead)
{
    if (w.e.seams.requestLog)
        w.e.seams.requestLog(w.e.seams.ctx, offset, size, data, w.slot.time.load(std::memory_order_relaxed), isRead,
                             w.slot.flags.load(std::memory_order_relaxed));
}

// Cuts the list at a record whose data runs out of the area.
void BadRecord(const Walk& w, uint64_t pos, const char* text)
{
    CoreLog& log = w.e.Log();
    LogLine(log, 0, "%s", text);
    LogDump(log, w.base + pos, static_cast<size_t>(std::min<uint64_t>(16, w.areaSize - pos)));
    StoreU32(w.base + pos, 0);
}

uint64_t RecordLength(uint32_t kind, uint32_t size)
{
    switch (kind) {
    case kKindRead:
    case kKindSpecial:
        return 16 + uint64_t{size};
    case kKindRead64:
        return 20 + uint64_t{size};
    case kKindWrite:
        return 12 + uint64_t{size};
    default:
        return 0;
    }
}

void InternalCheck(const Walk& w, uint64_t start)
{
    CoreLog& log = w.e.Log();
    if (!Fits(w, start, 12))
        return;
    const uint32_t kind = NormaliseKind(LoadU32(w.base + start));
    const uint64_t length = RecordLength(kind, LoadU32(w.base + start + 8));
    LogDump(log, w.base + start, static_cast<size_t>(std::min<uint64_t>(length ? length : 4, w.areaSize - start)));
    if (length != 0 && Fits(w, start, length + 4) && LoadU32(w.base + start + length) != 0)
        LogLine(log, 0, "DWORD after block is NOT ZERO!");
}

// Copies a read straight out of Data when that is all StoreServeRead would do (plain: see
// StoreServePlain). Returns false, doing nothing, otherwise.
inline bool CopyPlainRead(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size, bool withinView, bool plain)
{
    const uint32_t pos = StoreOffset(offset);
    if (!plain || !withinView || size == 0 || !InStore(pos, size))
        return false;
    StoreCopyOut(data, &s.Data[pos], size);
    return true;
}

inline void ServeRead(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size, bool withinView, bool plain,
                      uint32_t appId)
{
    if (!CopyPlainRead(s, offset, data, size, withinView, plain))
        StoreServeRead(s, offset, data, size, withinView, appId);
}

enum class Run { Plan, Skip, Serve };

// A run of the records that make up nearly every request: plain reads that fit, of offsets other
// than the pass-0 ones, whose data ends within the view's first 64 KiB and can be copied straight
// out of Data. For each it does exactly what the full walk would, in a loop small enough to stay
// in registers:
//   Plan  (pass 0, shortcut still possible): the read must be met; copy it now for the shortcut
//         and plan it when request lines are logged;
//   Skip  (pass 0 otherwise): nothing to do before the request is sent;
//   Serve (pass 1): copy it and log it.
// Stops, before touching it, at the first record that needs anything more; returns its position.
template <Run mode, bool logRequests>
uint64_t RunOfReads(const Walk& w, uint64_t pos, PlannedRead* plan, size_t& planned)
{
    OffsetStore& s = *w.e.store;
    uint8_t* const base = w.base;
    // Data must end within the view's first 64 KiB, and the DWORD after it inside the area.
    const uint64_t dataLimit = std::min<uint64_t>(kViewServeLimit, w.areaSize >= 4 ? w.areaSize - 4 : 0);
    while (pos + 16 < dataLimit) {
        uint8_t* rec = base + pos;
        if (LoadU32(rec) != kKindRead)
            break;
        const uint32_t size = LoadU32(rec + 8);
        const uint64_t end = pos + 16 + uint64_t{size};
        if (end > dataLimit || size == 0)
            break;
        const uint32_t offset = LoadU32(rec + 4);
        const uint32_t storeOffset = StoreOffset(offset);
        if (!InStore(storeOffset, size) || IsPassZeroOffset(storeOffset))
            break;
        if (mode == Run::Plan) {
            if (!(StoreAllKnown(s, storeOffset, size) || s.ReadCount[storeOffset + size - 1] != 0))
                break;
            // Bytes found Known are read after it: their Data was written before Known was set.
            std::atomic_thread_fence(std::memory_order_acquire);
            StoreCopyOut(rec + 16, &s.Data[storeOffset], size);
            if (logRequests && planned < kPlannedReadsMax)
                plan[planned] = PlannedRead{rec + 16, offset, size, kPlannedWithinView | kPlannedCopied};
            ++planned;
        } else if (mode == Run::Serve) {
            StoreCopyOut(rec + 16, &s.Data[storeOffset], size);
            if (logRequests)
                RequestLog(w, offset, size, rec + 16, true);
        }
        pos = end;
    }
    return pos;
}

template <Run mode>
uint64_t RunOfReads(const Walk& w, uint64_t pos, PlannedRead* plan, size_t& planned, bool logRequests)
{
    return logRequests ? RunOfReads<mode, true>(w, pos, plan, planned) : RunOfReads<mode, false>(w, pos, plan, planned);
}

// Pass 1 of a request that pass 0 found wholly met, from the reads pass 0 recorded: the same
// serving, logging and polling as a walk over the unchanged records.
void ServePlannedReads(const Walk& w, const PassZeroSummary& plan, uint64_t start, bool isLocal)
{
    RequestEngine& e = w.e;
    OffsetStore& s = *e.store;
    CoreLog& log = e.Log();
    if (w.appId == 0 && (log.config.level & 0x20) && !(log.config.level & 1))
        InternalCheck(w, start);
    const bool logRequests = e.seams.requestLog != nullptr;
    if (plan.toServe != 0 || logRequests) {
        const bool plain = StoreServePlain(s);
        const uint32_t appId = w.appId;
        const size_t reads = plan.reads;
        for (size_t i = 0; i < reads; ++i) {
            const PlannedRead& r = plan.read[i];
            if (r.flags & kPlannedPassZero)
                continue;
            if (!(r.flags & kPlannedCopied))
                ServeRead(s, r.offset, r.data, r.size, (r.flags & kPlannedWithinView) != 0, plain, appId);
            if (logRequests)
                RequestLog(w, r.offset, r.size, r.data, true);
        }
    }
    if (!isLocal && s.hooks.luaOffsetPoll)
        s.hooks.luaOffsetPoll(s.hooks.ctx);
    if (log.FullDetail())
        LogLine(log, 0, "Exiting ProcessRequestData");
}

}  // namespace

uint32_t ProcessRequestData(RequestEngine& e, RequestSlot& slot, uint32_t viewOffset, int pass, uint32_t appId,
                            bool isLocal)
{
    return ProcessRequestData(e, slot, viewOffset, pass, appId, isLocal, nullptr);
}

uint32_t ProcessRequestData(RequestEngine& e, RequestSlot& slot, uint32_t viewOffset, int pass, uint32_t appId,
                            bool isLocal, PassZeroSummary* summary)
{
    Walk w{e, slot, slot.view, slot.view ? uint64_t{slot.viewSize} : 0, pass, appId};
    OffsetStore& s = *e.store;
    CoreLog& log = e.Log();
    const uint64_t start = viewOffset;
    if (pass != 0 && summary && summary->allReadsDropped && summary->reads <= kPlannedReadsMax &&
        (summary->kept || summary->toServe == 0)) {
        ServePlannedReads(w, *summary, start, isLocal);
        return 0;
    }
    // Held in locals: every store into the request area may alias anything as far as the
    // compiler knows, and would otherwise force these to be loaded again for each record.
    uint8_t* const base = w.base;
    const uint64_t areaSize = w.areaSize;
    const bool passZero = pass == 0;
    const bool logRequests = e.seams.requestLog != nullptr;
    const bool plain = StoreServePlain(s);
    // Only pass 0 judges the shortcut; it stays possible while every record is a read the
    // optimiser would drop.
    bool allDropped = summary != nullptr && passZero;
    PlannedRead* const plan = summary ? summary->read.data() : nullptr;
    size_t planned = 0;
    size_t toServe = 0;
    uint32_t writes = 0;

    if (appId == 0 && (log.config.level & 0x20) && !(log.config.level & 1))
        InternalCheck(w, start);

    uint64_t pos = start;
    for (;;) {
        if (plain) {
            if (!passZero)
                pos = RunOfReads<Run::Serve>(w, pos, plan, planned, logRequests);
            else if (allDropped)
                pos = RunOfReads<Run::Plan>(w, pos, plan, planned, logRequests);
            else
                pos = RunOfReads<Run::Skip>(w, pos, plan, planned, logRequests);
        }
        uint8_t* rec;
        uint32_t kind;
        bool sized;
        // The usual record, a plain read with room for its size field, needs no normalising.
        if (pos + 20 <= areaSize && LoadU32(base + pos) == kKindRead) {
            rec = base + pos;
            kind = kKindRead;
            sized = true;
        } else {
            if (pos + 8 > areaSize) {
                // With the area bounded by its real size, a header that is not there cannot be shown either.
                if (log.config.level > 2) {
                    LogLine(log, 0, "REQUEST received with incorrrect termination!");
                    LogLine(log, 0, "Bad pointer value, cannot show details!");
                }
                allDropped = false;
                break;
            }
            rec = base + pos;
            const uint32_t rawKind = LoadU32(rec);
            kind = NormaliseKind(rawKind);
            if (kind != rawKind)
                StoreU32(rec, kind);
            // Every record kind has a size field; without it the record is cut off as a bad size.
            sized = pos + 12 <= areaSize;
        }
        const uint32_t offset = LoadU32(rec + 4);
        const uint32_t size = sized ? LoadU32(rec + 8) : 0;

        if (kind == kKindRead || kind == kKindRead64) {
            const uint32_t header = kind == kKindRead ? 16 : 20;
            const uint64_t length = uint64_t{header} + size;
            if (!sized || pos + length + 4 > areaSize) {
                BadRecord(w, pos, "READSTATEDATA received with bad data size!");
                allDropped = false;
                break;
            }
            uint8_t* data = rec + header;
            const uint32_t storeOffset = StoreOffset(offset);
            const bool passZeroOffset = IsPassZeroOffset(storeOffset);
            const bool withinView = pos + length <= kViewServeLimit;
            if (passZero == passZeroOffset) {
                ServeRead(s, offset, data, size, withinView, plain, appId);
                if (logRequests)
                    RequestLog(w, offset, size, data, true);
            }
            if (allDropped) {
                allDropped = kind == kKindRead && ReadDroppedByOptimiser(s, offset, storeOffset, size, LoadU32(rec + 12));
                // Only a read the optimiser drops is copied early: one it keeps may carry its data
                // bytes to the server, which must see them as the application wrote them.
                bool copied = false;
                if (allDropped && passZero != passZeroOffset) {
                    std::atomic_thread_fence(std::memory_order_acquire);  // Data after Known
                    copied = CopyPlainRead(s, offset, data, size, withinView, plain);
                    toServe += copied ? 0 : 1;
                }
                if (logRequests && planned < kPlannedReadsMax)
                    plan[planned] = PlannedRead{data, offset, size,
                                                static_cast<uint8_t>((passZeroOffset ? kPlannedPassZero : 0) |
                                                                     (withinView ? kPlannedWithinView : 0) |
                                                                     (copied ? kPlannedCopied : 0))};
                ++planned;
            }
            pos += length;
        } else if (kind == kKindWrite) {
            allDropped = false;
            if (!sized || pos + 12 + uint64_t{size} + 4 > areaSize) {
                BadRecord(w, pos, "WRITESTATEDATA received with bad data size!");
                break;
            }
            ++writes;
            uint8_t* data = rec + 12;
            if (!passZero && offset >= kFileCopyFirst && offset <= kFileCopyLast) {
                if (e.seams.fileCopyStart)
                    e.seams.fileCopyStart(e.seams.ctx, data, std::min(size, kFileCopyDataMax));
                RequestLog(w, offset, size, data, false);
                pos += 12 + uint64_t{size};
                continue;
            }
            StoreNoteWrite(s, offset);
            if (appId != 0 && e.seams.luaWriteIntercept && e.seams.luaWriteIntercept(e.seams.ctx, offset, size)) {
                // The script owns this offset: the server must see no change.
                // Once per write: the first pass still sees the application's bytes.
                if (passZero && e.seams.luaInterceptWrite)
                    e.seams.luaInterceptWrite(e.seams.ctx, offset, size, data);
                const uint32_t storeOffset = StoreOffset(offset);
                if (InStore(storeOffset, size))
                    std::memcpy(data, &s.Data[storeOffset], size);
            }
            if (!passZero) {
                const bool withinView = pos + 12 + size <= kViewServeLimit;
                const bool connected = e.seams.connectionState && e.seams.connectionState(e.seams.ctx) == 1;
                StoreApplyWrite(s, offset, data, size, withinView, connected, appId);
            } else {
                RequestLog(w, offset, size, data, false);
            }
            pos += 12 + uint64_t{size};
        } else if (kind == kKindSpecial) {
            allDropped = false;
            if (!sized || pos + 16 + uint64_t{size} + 4 > areaSize) {
                BadRecord(w, pos, "SPECIALREQUEST received with bad data size!");
                break;
            }
            pos += 16 + uint64_t{size};
        } else {
            const uint64_t listSize = pos - start;
            slot.size.store(static_cast<uint32_t>(std::min<uint64_t>(listSize, 0xFFFFFFFFu)), std::memory_order_relaxed);
            break;
        }
    }
    if (summary && passZero) {
        summary->allReadsDropped = allDropped;
        summary->reads = planned;
        summary->toServe = toServe;
        summary->kept = logRequests;
    }

    if (!isLocal && s.hooks.luaOffsetPoll)
        s.hooks.luaOffsetPoll(s.hooks.ctx);
    if (log.FullDetail())
        LogLine(log, 0, "Exiting ProcessRequestData");
    return writes;
}

}  // namespace kovenet::client
