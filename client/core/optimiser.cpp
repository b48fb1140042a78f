// MakeSmallerRequest: shrinks a request block in place to what the server must see, and the 64-bit destination table.
#include "client/core/optimiser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/core/request_engine.h"
#include "wire/block.h"
#include "wire/le.h"

namespace kovenet::client {

using wire::LoadU32;
using wire::StoreU32;

// Finds a free entry by a circular search that starts at next and wraps from 0x7FFF back to 1, so
// index 0 is never handed out. A pending reset clears every entry first; exchange makes that
// happen once per setting of the flag. After storing, next points just past the entry used:
// storing at 0x7FFF sets next to 1.
uint32_t StoreDestination(DestinationTable& t, const CoreLog& log, uint64_t destination)
{
    if (t.reset.exchange(false))
        t.entries.fill(0);
    // Index 0 means "no destination" to TakeDestination, so a next of 0 or beyond the table is
    // brought back to 1.
    if (t.next == 0 || t.next > kDestinationLast)
        t.next = 1;
    const uint32_t start = t.next;
    uint32_t i = start;
    bool found = false;
    do {
        if (t.entries[i] == 0) {
            found = true;
            break;
        }
        i = i == kDestinationLast ? 1 : i + 1;
    } while (i != start);
    // With every entry 1..0x7FFF still taken, the entry at start is overwritten and the
    // destination it held is lost.
    if (!found) {
        LogLine(log, 0, "###### WARNING: 64-bit Data Requests Overflow!");
        i = start;
    }
    t.entries[i] = destination;
    t.next = i == kDestinationLast ? 1 : i + 1;
    return i;
}

// The caller passes 0 for reads that were never folded, so a 0 or out-of-range index returns 0 and
// leaves the table as it is.
uint64_t TakeDestination(DestinationTable& t, uint32_t index)
{
    if (index == 0 || index > kDestinationLast)
        return 0;
    const uint64_t value = t.entries[index];
    t.entries[index] = 0;
    return value;
}

namespace {

// One piece of a write that survives the deny decision; a write split around a denied middle gives
// two.
struct Part {
    uint32_t offset;
    uint32_t from;  // index into the write's data
    uint32_t size;
};

// Only debug logging shows it, and the dump is the whole block at its original length, not only
// the bad record.
void BadRecord(RequestEngine& e, const char* text, const uint8_t* block, size_t length)
{
    CoreLog& log = e.Log();
    if (!log.Debug())
        return;
    LogLine(log, 0, "%s", text);
    LogDump(log, block, length);
}

// The optimiser's early local copy: these ranges must show an application's write at once.
void EarlyLocalCopy(OffsetStore& s, uint32_t offset, const uint8_t* data, uint32_t size)
{
    // The part is copied whole, not only the bytes inside 0x04E0-0x0537 or 0x4000-0x97FF. Bit-23
    // mirrors are folded first, so a write to 0x804010 lands at 0x4010.
    const uint32_t pos = StoreOffset(offset);
    const uint64_t end = uint64_t{pos} + size;
    const bool overlaps = (pos < 0x0538 && end > 0x04E0) || (pos < 0x9800 && end > 0x4000);
    if (size != 0 && overlaps && InStore(pos, size))
        std::memcpy(&s.Data[pos], data, size);
}

// Skips the met plain reads from r on (each wholly inside [r, end)); returns where the first
// other record starts.
size_t RunOfMetReads(const OffsetStore& s, const uint8_t* block, size_t r, size_t end)
{
    // The raw kind is compared without normalising, so any record not literally a plain read goes
    // back to the main loop. A read header needs 16 bytes, hence the 16-byte minimum.
    while (end - r >= 16) {
        const uint8_t* rec = block + r;
        if (LoadU32(rec) != kKindRead)
            break;
        const uint32_t size = LoadU32(rec + 8);
        if (16 + uint64_t{size} > end - r || !StoreReadMet(s, StoreOffset(LoadU32(rec + 4)), size))
            break;
        r += 16 + size_t{size};
    }
    return r;
}

// The denied range is printed with an inclusive end: a denial of 0x108 up to 0x110 logs as
// 0108-010F.
void LogDenied(RequestEngine& e, const DenyDecision& d, uint32_t appId)
{
    CoreLog& log = e.Log();
    if (!log.config.logDeny)
        return;
    char app[64] = "";
    if (d.programIndex != 0)
        std::snprintf(app, sizeof app, "[App %d=PID %d]", d.programIndex, static_cast<int>(appId));
    LogLine(log, 0, "### Denied write%s to %04X-%04X", app, d.deniedStart, static_cast<uint32_t>(d.deniedEnd - 1));
}

struct Timing {
    uint32_t now;
    bool idle;  // nothing asked of the server for PollInterval and the send queue empty
    bool tick;  // the once-per-second timing-down tick is due
};

// The unsigned subtractions stay right across a wrap of the millisecond clock. A missing
// sendQueueEmpty seam counts as an empty queue. lastTick is only read here; the caller decides
// whether to advance it.
Timing OptimiserTiming(RequestEngine& e)
{
    const OptimiserState& o = e.optimiser;
    Timing t;
    t.now = EngineNow(e, false);
    t.idle = t.now - o.lastDataSendTime.load(std::memory_order_relaxed) >= e.settings.pollInterval &&
             (!e.seams.sendQueueEmpty || e.seams.sendQueueEmpty(e.seams.ctx));
    t.tick = t.now - o.lastTick >= 1000;
    return t;
}

}  // namespace

// Debug logging has MakeSmallerRequest dump and log every block, so it is never "only drop". The
// timing is computed without touching lastTick, so this call changes nothing.
bool OptimiserWouldOnlyDrop(RequestEngine& e)
{
    if (e.Log().Debug())
        return false;
    const Timing t = OptimiserTiming(e);
    return !t.idle && !t.tick;
}

size_t MakeSmallerRequestUnguarded(RequestEngine& e, uint8_t* block, size_t length, size_t capacity,
                                   bool* readNeeded, uint32_t* neededOffset, uint32_t appId)
{
    OffsetStore& s = *e.store;
    OptimiserState& o = e.optimiser;
    CoreLog& log = e.Log();
    *readNeeded = false;
    // Returns 0 with readNeeded already false: nothing is sent for a block shorter than its header
    // or one larger than its buffer.
    if (length < wire::kBlockHeaderSize || capacity < length)
        return 0;

    const Timing timing = OptimiserTiming(e);
    const bool idle = timing.idle;
    const bool tick = timing.tick;
    // lastTick is advanced once per block, so only the first block in a given second counts needs
    // down.
    if (tick)
        o.lastTick = timing.now;
    // Met reads have to be visited one by one when the tick counts them down or debug logs them.
    const bool noteMet = tick || log.Debug();
    if (log.Debug()) {
        LogLine(log, 0, "MakeSmaller: Orig Size = %d", static_cast<int>(length));
        LogDump(log, block, length);
    }

    // Kept records are compacted to [11, w); the records still to look at are [r, end).
    size_t end = length;
    // The write cursor w trails the read cursor r. When a tag or split makes output outrun input,
    // the unread records are moved up (see deficit) to keep w at or below r.
    size_t r = wire::kBlockHeaderSize;
    size_t w = wire::kBlockHeaderSize;
    bool tagged = false;
    // 12 bytes is the smallest header (a write); read and special records check their own 16-byte
    // minimum below.
    while (end - r >= 12) {
        // Met plain reads are most of any block and leave no trace when there is nothing to log
        // or count down: pass over a run of them in a loop of their own. Not while the idle poll
        // may still claim the first read kept.
        if (!noteMet && !(idle && w == wire::kBlockHeaderSize)) {
            r = RunOfMetReads(s, block, r, end);
            if (end - r < 12)
                break;
        }
        uint8_t* rec = block + r;
        uint32_t kind = NormaliseKind(LoadU32(rec));
        const uint32_t offset = LoadU32(rec + 4);
        const uint32_t size = LoadU32(rec + 8);
        uint32_t folded = 0;

        // A 64-bit read has a 20-byte header. Its 8-byte destination goes into the table, and the
        // record is rewritten as a plain read whose destination word holds the index. Everything
        // after it is shifted down 4 bytes, so the record becomes an ordinary 16+size read.
        if (kind == kKindRead64) {
            if (end - r < 20) {
                if (log.Debug()) {
                    LogLine(log, 0, "!! MakeSmall: bad READ: sizeleft=%d, len=%d", static_cast<int>(end - r), 20);
                    LogDump(log, block, length);
                }
                // A truncated 64-bit read ends the walk before anything of it is stored.
                break;
            }
            const uint64_t destination = uint64_t{LoadU32(rec + 12)} | (uint64_t{LoadU32(rec + 16)} << 32);
            folded = StoreDestination(o.destinations, log, destination);
            StoreU32(rec, kKindRead);
            StoreU32(rec + 12, folded);
            std::memmove(rec + 16, rec + 20, end - r - 20);
            end -= 4;
            kind = kKindRead;
        }

        if (kind == kKindRead) {
            // Computed in 64 bits so that a size near 4 GiB cannot wrap 16 + size and pass the
            // length check.
            const uint64_t recLen = 16 + uint64_t{size};
            if (recLen > end - r) {
                if (log.Debug()) {
                    LogLine(log, 0, "!! MakeSmall: bad READ: sizeleft=%d, len=%d", static_cast<int>(end - r),
                            static_cast<int>(std::min<uint64_t>(recLen, 0x7FFFFFFF)));
                    LogDump(log, block, length);
                }
                // The entry folded just above would never be answered, so it is released.
                TakeDestination(o.destinations, folded);
                break;
            }
            const uint32_t pos = StoreOffset(offset);
            const uint32_t destination = LoadU32(rec + 12);
            // While idle, the first read met with nothing yet kept is sent even if it is met, so
            // the block still carries a poll read to the server.
            const bool idlePoll = idle && w == wire::kBlockHeaderSize;
            const bool met = !idlePoll && StoreReadMet(s, pos, size);
            if (met || destination == kDestinationNeverSent1 || destination == kDestinationNeverSent2) {
                if (noteMet)
                    StoreNoteMetRead(s, pos, size, tick);
                // Nothing will answer this read: its destination entry must not stay taken.
                if (folded)
                    TakeDestination(o.destinations, folded);
                r += recLen;
                continue;
            }
            // Offsets in the low area or its bit-23 mirror go out as a compact 16-byte read of
            // kind 0x7001 without their data bytes. dataRequest tells the send thread that data
            // was asked for.
            if (IsBit23Form(offset) || (offset & 0xFF0000) == 0) {
                std::memmove(block + w, rec, 16);
                StoreU32(block + w, kCompactReadKind);
                w += 16;
                o.dataRequest.store(true, std::memory_order_relaxed);
            } else if (s.ext[(offset >> 20) & 0xF].present.load(std::memory_order_acquire)) {
                TakeDestination(o.destinations, folded);
                r += recLen;
                continue;
            } else {
                const uint32_t n = std::min<uint32_t>(size, 4);
                std::memmove(block + w, rec, 16 + n);
                StoreU32(block + w, kKindRead);
                StoreU32(block + w + 4, offset & 0xFF0000);
                StoreU32(block + w + 8, n);
                w += 16 + n;
            }
            r += recLen;
            // Only kept reads are scanned for need. When several kept reads need data, each scan
            // overwrites neededOffset, so the last one wins.
            const NeedScan need = StoreNeedScan(s, pos, size, tick);
            if (need.needed) {
                *readNeeded = true;
                *neededOffset = need.neededOffset;
            }
            continue;
        }

        if (kind == kKindWrite) {
            const uint64_t recLen = 12 + uint64_t{size};
            if (recLen > end - r) {
                BadRecord(e, "!! MakeSmall: bad WRITE", block, length);
                break;
            }
            // A copy job is this PC's own business (the request walk starts it here); passed on, the
            // server would hand the command to its own interface as if the server PC had written it.
            if (offset >= kFileCopyFirst && offset <= kFileCopyLast) {
                r += recLen;
                continue;
            }
            // The Lua interception applies only to application requests (appId not 0); a write it
            // claims is not sent.
            if (appId != 0 && e.seams.luaWriteIntercept && e.seams.luaWriteIntercept(e.seams.ctx, offset, size)) {
                r += recLen;
                continue;
            }
            if (log.Debug())
                LogLine(log, 0, "MakeSmaller: Write included: %d bytes data", static_cast<int>(size));
            const DenyDecision deny = DenyDecide(e.deny, offset, size, appId, e.seams.programPid, e.seams.ctx);
            Part parts[2];
            int count = 0;
            const uint32_t d = deny.deniedStart;
            // deniedEnd is clamped to 32 bits for the part arithmetic. Example: a write of 0x20
            // bytes at 0x100 with 0x108-0x110 denied (Middle) gives parts {0x100, 0, 8} and
            // {0x110, 0x10, 0x10}.
            const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(deny.deniedEnd, 0xFFFFFFFFu));
            switch (deny.kind) {
            case DenyCase::None:
                parts[count++] = {offset, 0, size};
                break;
            case DenyCase::Whole:
                break;
            case DenyCase::Tail:
                parts[count++] = {offset, 0, d - offset};
                break;
            case DenyCase::Head:
                parts[count++] = {c, c - offset, size - (c - offset)};
                break;
            case DenyCase::Middle:
                parts[count++] = {offset, 0, d - offset};
                parts[count++] = {c, c - offset, size - (c - offset)};
                break;
            }
            if (deny.kind != DenyCase::None && deny.kind != DenyCase::Whole)
                LogDenied(e, deny, appId);
            // Covers a Whole denial: the write is dropped without a log line.
            if (count == 0) {
                r += recLen;
                continue;
            }
            const uint8_t* src = rec + 12;
            // Only the allowed parts reach the early local copy, before the block is sent.
            for (int i = 0; i < count; ++i)
                EarlyLocalCopy(s, parts[i].offset, src + parts[i].from, parts[i].size);

            // An application's first kept write in a block is preceded by one 16-byte tag: kind
            // 0xABAC, the appId, then two zero words.
            const bool tag = appId != 0 && !tagged;
            size_t out = tag ? 16 : 0;
            for (int i = 0; i < count; ++i)
                out += 12 + size_t{parts[i].size};
            size_t deficit = 0;
            // Output passes the end of this record when a tag is added or a write is split with
            // nothing dropped before it. For example, w equal to r with a tag and one part gives a
            // deficit of 16. The vacated gap lies after this record's data, so its source bytes
            // stay in place.
            if (w + out > r + recLen) {
                deficit = w + out - (r + recLen);
                if (end + deficit > capacity) {
                    if (log.Debug())
                        LogLine(log, 0, "!! MakeSmall: no room to split WRITE");
                    // Ends the walk: this write and everything after it are left out of the block,
                    // and only the records already kept are sent.
                    break;
                }
                std::memmove(block + r + recLen + deficit, block + r + recLen, end - r - recLen);
                end += deficit;
            }
            // Move the data first (headers come from locals). A part moving up is moved before a
            // part below it, so no source is overwritten before it has been moved.
            // A write kept where it lies (nothing dropped before it, no tag) is not copied onto itself.
            const size_t first = w + (tag ? 16 : 0) + 12;
            auto move = [](uint8_t* to, const uint8_t* from, size_t n) {
                if (to != from)
                    std::memmove(to, from, n);
            };
            if (count == 1) {
                move(block + first, src + parts[0].from, parts[0].size);
            } else {
                const size_t second = first + parts[0].size + 12;
                const bool secondUp = block + second >= src + parts[1].from;
                if (secondUp)
                    move(block + second, src + parts[1].from, parts[1].size);
                move(block + first, src + parts[0].from, parts[0].size);
                if (!secondUp)
                    move(block + second, src + parts[1].from, parts[1].size);
            }
            // Headers are written after the data has moved, since they may land on bytes of the
            // old record that have only now been copied away.
            size_t at = w;
            if (tag) {
                StoreU32(block + at, kApplicationTagKind);
                StoreU32(block + at + 4, appId);
                StoreU32(block + at + 8, 0);
                StoreU32(block + at + 12, 0);
                at += 16;
                tagged = true;
            }
            for (int i = 0; i < count; ++i) {
                StoreU32(block + at, kKindWrite);
                StoreU32(block + at + 4, parts[i].offset);
                StoreU32(block + at + 8, parts[i].size);
                at += 12 + parts[i].size;
            }
            w += out;
            r += recLen + deficit;  // the records still to look at were moved up by deficit
            continue;
        }

        // Special records are kept unchanged (16-byte header plus data), only moved down over
        // whatever was dropped before them.
        if (kind == kKindSpecial) {
            const uint64_t recLen = 16 + uint64_t{size};
            if (recLen > end - r) {
                BadRecord(e, "!! MakeSmall: bad SPECIAL", block, length);
                break;
            }
            std::memmove(block + w, rec, recLen);
            w += recLen;
            r += recLen;
            continue;
        }

        // An unknown kind ends the walk; the records kept so far are still sent.
        BadRecord(e, "!! MakeSmall: bad ID", block, length);
        break;
    }

    const size_t kept = w - wire::kBlockHeaderSize;
    // The header's first word becomes the byte count of the kept records. An empty block returns 0
    // and gets no checksum.
    StoreU32(block, static_cast<uint32_t>(kept));
    const size_t result = kept ? kept + wire::kBlockHeaderSize : 0;
    if (kept)
        wire::StoreU16(block + 8, wire::BlockSum(block + wire::kBlockHeaderSize, kept));
    // Log level bit 8 dumps only blocks that still carry something.
    if (log.Debug() || ((log.config.level & 8) && result != 0)) {
        LogLine(log, 0, "MakeSmaller: New Size = %d", static_cast<int>(result));
        LogDump(log, block, result);
    }
    return result;
}

size_t MakeSmallerRequest(RequestEngine& e, uint8_t* block, size_t length, size_t capacity, bool* readNeeded,
                          uint32_t* neededOffset, uint32_t appId)
{
    // A fault here ends the program (the block is half rewritten): reported by this name.
    *readNeeded = false;
    size_t result = 0;
    RunTrapped(
        e.seams.trap, "MakeSmallerRequest", true, reinterpret_cast<uintptr_t>(block), length, appId,
        [&] {
            result = MakeSmallerRequestUnguarded(e, block, length, capacity, readNeeded, neededOffset, appId);
            return 0;
        },
        0);
    return result;
}

}  // namespace kovenet::client
