// ProcessRequestData: one walk over an application's request records, bounded by the area really held.
#include <algorithm>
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

}  // namespace

uint32_t ProcessRequestData(RequestEngine& e, RequestSlot& slot, uint32_t viewOffset, int pass, uint32_t appId,
                            bool isLocal)
{
    Walk w{e, slot, slot.view, slot.view ? uint64_t{slot.viewSize} : 0, pass, appId};
    OffsetStore& s = *e.store;
    CoreLog& log = e.Log();
    const bool normal = log.config.level > 2;
    const uint64_t start = viewOffset;
    uint32_t writes = 0;

    if (appId == 0 && (log.config.level & 0x20) && !(log.config.level & 1))
        InternalCheck(w, start);

    uint64_t pos = start;
    for (;;) {
        if (!Fits(w, pos, 8)) {
            // With the area bounded by its real size, a header that is not there cannot be shown either.
            if (normal) {
                LogLine(log, 0, "REQUEST received with incorrrect termination!");
                LogLine(log, 0, "Bad pointer value, cannot show details!");
            }
            break;
        }
        uint8_t* rec = w.base + pos;
        const uint32_t rawKind = LoadU32(rec);
        const uint32_t kind = NormaliseKind(rawKind);
        if (kind != rawKind)
            StoreU32(rec, kind);
        const uint32_t offset = LoadU32(rec + 4);

        if (kind == kKindRead || kind == kKindRead64) {
            const uint32_t header = kind == kKindRead ? 16 : 20;
            const uint32_t size = Fits(w, pos, 12) ? LoadU32(rec + 8) : 0;
            if (!Fits(w, pos, 12) || !Fits(w, pos, uint64_t{header} + size + 4)) {
                BadRecord(w, pos, "READSTATEDATA received with bad data size!");
                break;
            }
            const uint32_t storeOffset = StoreOffset(offset);
            if ((pass == 0) == IsPassZeroOffset(storeOffset)) {
                uint8_t* data = rec + header;
                const bool withinView = pos + header + size <= kViewServeLimit;
                StoreServeRead(s, offset, data, size, withinView, appId);
                RequestLog(w, offset, size, data, true);
            }
            pos += header + uint64_t{size};
        } else if (kind == kKindWrite) {
            const uint32_t size = Fits(w, pos, 12) ? LoadU32(rec + 8) : 0;
            if (!Fits(w, pos, 12) || !Fits(w, pos, 12 + uint64_t{size} + 4)) {
                BadRecord(w, pos, "WRITESTATEDATA received with bad data size!");
                break;
            }
            ++writes;
            uint8_t* data = rec + 12;
            if (pass == 1 && offset >= kFileCopyFirst && offset <= kFileCopyLast) {
                if (e.seams.fileCopyStart)
                    e.seams.fileCopyStart(e.seams.ctx, data, std::min(size, kFileCopyDataMax));
                RequestLog(w, offset, size, data, false);
                pos += 12 + uint64_t{size};
                continue;
            }
            StoreNoteWrite(s, offset);
            if (appId != 0 && e.seams.luaWriteIntercept && e.seams.luaWriteIntercept(e.seams.ctx, offset, size)) {
                // The script owns this offset: the server must see no change.
                const uint32_t storeOffset = StoreOffset(offset);
                if (InStore(storeOffset, size))
                    std::memcpy(data, &s.Data[storeOffset], size);
            }
            if (pass == 1) {
                const bool withinView = pos + 12 + size <= kViewServeLimit;
                const bool connected = e.seams.connectionState && e.seams.connectionState(e.seams.ctx) == 1;
                StoreApplyWrite(s, offset, data, size, withinView, connected, appId);
            } else {
                RequestLog(w, offset, size, data, false);
            }
            pos += 12 + uint64_t{size};
        } else if (kind == kKindSpecial) {
            const uint32_t size = Fits(w, pos, 12) ? LoadU32(rec + 8) : 0;
            if (!Fits(w, pos, 12) || !Fits(w, pos, 16 + uint64_t{size} + 4)) {
                BadRecord(w, pos, "SPECIALREQUEST received with bad data size!");
                break;
            }
            pos += 16 + uint64_t{size};
        } else {
            const uint64_t size = pos - start;
            slot.size.store(static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)), std::memory_order_relaxed);
            break;
        }
    }

    if (!isLocal && s.hooks.luaOffsetPoll)
        s.hooks.luaOffsetPoll(s.hooks.ctx);
    if (log.FullDetail())
        LogLine(log, 0, "Exiting ProcessRequestData");
    return writes;
}

}  // namespace kovenet::client
