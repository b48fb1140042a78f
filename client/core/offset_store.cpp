// Local offset store: serving reads, applying writes, storing received data and tracking needed reads.
#include "client/core/offset_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "wire/le.h"
#include "wire/rle.h"
#include "wire/text_format.h"

namespace kovenet::client {

using wire::LoadU16;
using wire::LoadU32;
using wire::StoreU16;

namespace {

struct Protected {
    uint32_t offset;
    uint32_t size;
};
// These are values an application write never changes in the local copy: StoreApplyWrite puts them
// back after copying. Each is 4 or 8 bytes.
constexpr std::array<Protected, 7> kProtected = {{
    {0x0FFC, 4}, {0xC824, 4}, {0xCC24, 4}, {0xD008, 4}, {0xCC08, 4}, {0xCC10, 8}, {0xCC18, 8},
}};

constexpr uint32_t kTextRepeatMs = 15000;

// Without a tick hook every time reads as 0.
uint32_t Tick(const OffsetStore& s)
{
    return s.hooks.tickMs ? s.hooks.tickMs(s.hooks.ctx) : 0;
}

// Zero-length events are not reported.
void Monitor(const OffsetStore& s, int type, uint32_t offset, const uint8_t* bytes, uint32_t length, uint32_t appId)
{
    if (s.hooks.monitor && length != 0)
        s.hooks.monitor(s.hooks.ctx, type, offset, bytes, length, appId);
}

// The word at 0x032E is copied to 0xCC28 only when it is nonzero. 0x0EC6 is always copied to
// 0xC028. This runs before each store read is served and after each received block.
void FiddleRcv4(OffsetStore& s)
{
    if (!s.settings.fiddleRcv4)
        return;
    if (LoadU16(&s.Data[0x032E]) != 0)
        std::memcpy(&s.Data[0xCC28], &s.Data[0x032E], 2);
    std::memcpy(&s.Data[0xC028], &s.Data[0x0EC6], 2);
}

void HotKeys(OffsetStore& s, uint32_t pos, const uint8_t* data, uint32_t size)
{
    // The write must cover all four bytes 0x3110..0x3113, so pos is at most 0x3110 and pos + size
    // at least 0x3114.
    if (!s.settings.hotKeysLocal || pos > 0x3110 || uint64_t{pos} + size < 0x3114)
        return;
    if (LoadU32(data + (0x3110 - pos)) != 1070)
        return;
    // The word at 0x3114 may lie in the DWORD after the record, which the request rule keeps readable.
    const uint16_t key = LoadU16(data + (0x3114 - pos)) & 0xF7FF;
    // The key, with bit 11 cleared, is compared with 56 words spaced 4 bytes apart from 0x3210.
    // Each match gets its fourth byte set to 1.
    for (uint32_t n = 0; n < 56; ++n) {
        if (LoadU16(&s.Data[0x3210 + 4 * n]) == key)
            s.Data[0x3213 + 4 * n] = 1;
    }
}

void CaptureShutdown(OffsetStore& s, uint32_t pos, const uint8_t* data, uint32_t size)
{
    // The write must cover both bytes at 0x3320.
    if (pos > 0x3320 || uint64_t{pos} + size < 0x3322)
        return;
    const uint16_t w = LoadU16(data + (0x3320 - pos));
    // 0xDCBA always records a request; 0xABCD does so only with allowShutdown. A 0 clears
    // lastOtherCode, and other values change nothing.
    if (w == 0xDCBA || (w == 0xABCD && s.settings.allowShutdown)) {
        s.shutdown.time = Tick(s);
        s.shutdown.code = w;
        s.shutdown.requested = true;
    } else if (w == 0) {
        s.shutdown.lastOtherCode = 0;
    }
}

void TextArea(OffsetStore& s, uint32_t pos)
{
    // This acts only on blocks landing in 0xB000..0xB7FF while the dword at 0xB000 is nonzero.
    if (pos < 0xB000 || pos > 0xB7FF || LoadU32(&s.Data[0xB000]) == 0)
        return;
    const uint32_t type = LoadU32(&s.Data[0xB004]);
    // The length comes from the server's data: keep it inside the store.
    const uint32_t textLen = std::min<uint32_t>(LoadU32(&s.Data[0xB010]), kStoreSize - 0xB014);
    const uint8_t* header = &s.Data[0xB004];
    const uint8_t* text = &s.Data[0xB014];
    if (s.log.config.textMenu) {
        LogLine(s.log, 0, "###Text: type= %0X, len=%d", type, static_cast<int>(LoadU32(&s.Data[0xB010])));
        LogLine(s.log, 0, "%s",
                wire::PrintableText(reinterpret_cast<const char*>(text), std::min<uint32_t>(textLen, 900)).c_str());
    }
    const uint32_t now = Tick(s);
    // The text is not passed on again when it was passed less than 15 s ago with the same 16-byte
    // header and identical text.
    const bool same = s.text.passed && now - s.text.time < kTextRepeatMs &&
                      std::memcmp(s.text.header.data(), header, 16) == 0 && s.text.text.size() == textLen &&
                      (textLen == 0 || std::memcmp(s.text.text.data(), text, textLen) == 0);
    if (same)
        return;
    // The type picks one mask bit: 0xFFF gives 8, 0x300 gives 4, 0x200 gives 2, and any other type
    // gives 1.
    const uint32_t mask = type == 0xFFF ? 8 : type == 0x300 ? 4 : type == 0x200 ? 2 : 1;
    if (s.hooks.luaTextEvent)
        s.hooks.luaTextEvent(s.hooks.ctx, mask, header, std::min<uint32_t>(textLen + 16, kStoreSize - 0xB004));
    std::memcpy(s.text.header.data(), header, 16);
    s.text.text.assign(text, text + textLen);
    s.text.time = now;
    s.text.passed = true;
}

void StoreExtended(OffsetStore& s, uint32_t offset, const uint8_t* bytes, size_t length)
{
    // The area comes from bits 20..23. Offset 0x00340000 selects area 3.
    const uint32_t h = (offset >> 20) & 0xF;
    ExtArea& area = s.ext[h];
    // Present even when refused: the client stops asking for data it will not keep.
    area.present.store(1, std::memory_order_release);
    if (length > kExtAreaMax) {
        std::lock_guard<std::mutex> hold(area.lock);
        if (!area.refusedLogged) {
            area.refusedLogged = true;
            LogLine(s.log, 0, "Extended area %X data refused: more than %u bytes", h, static_cast<unsigned>(kExtAreaMax));
        }
        return;
    }
    const uint32_t n = static_cast<uint32_t>(length);
    std::lock_guard<std::mutex> hold(area.lock);
    // A block is reallocated only when there is none or it is too small; a larger one is reused
    // and only size changes.
    if (!area.block || n > area.capacity) {
        // Doubling keeps a table that grows by a little from reallocating each time; never past the cap.
        const uint32_t capacity = std::min(kExtAreaMax, std::max(n, area.capacity * 2));
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]());
        // On allocation failure the old block and size are left unchanged and nothing is copied.
        if (!fresh)
            return;
        area.block = std::move(fresh);
        area.capacity = capacity;
    }
    std::memcpy(area.block.get(), bytes, n);
    area.size = n;
}

void SimEvents(OffsetStore& s)
{
    if (!s.hooks.luaSimEventsRegistered || !s.hooks.luaSimEventsRegistered(s.hooks.ctx))
        return;
    struct Watch {
        uint32_t offset;
        uint16_t* last;
        int event;
    };
    // Each watched word fires its event once per change of value. The last values persist in s.sim
    // between blocks.
    const Watch watches[] = {{0x3BD2, &s.sim.w3BD2, 3}, {0x32FC, &s.sim.w32FC, 4}, {0x3F02, &s.sim.w3F02, 2}};
    for (const Watch& w : watches) {
        const uint16_t now = LoadU16(&s.Data[w.offset]);
        if (now != *w.last) {
            *w.last = now;
            if (s.hooks.luaSimEvent)
                s.hooks.luaSimEvent(s.hooks.ctx, w.event);
        }
    }
}

// Zero fill, then the entry length at byte 0 and 0xFFFF at byte 2, as far as data has room.
void FillNoEntry(uint8_t* data, uint32_t size, uint16_t entryLen)
{
    std::memset(data, 0, size);
    if (size >= 2)
        StoreU16(data, entryLen);
    if (size >= 4)
        StoreU16(data + 2, 0xFFFF);
}

int16_t Interpolate(int16_t v0, int16_t v1, uint16_t k0, uint16_t k1, uint16_t k)
{
    // This is linear interpolation, rounded by adding 0.5 and then truncating. With v0=10, v1=20,
    // k0=100, k1=200 and k=150 it gives 15.5, which becomes 15.
    double v = (static_cast<double>(v1) - v0) * (static_cast<double>(k) - k0) / (static_cast<double>(k1) - k0) + v0 + 0.5;
    // Unsorted tables can put the search key outside [k0, k1]: keep the conversion defined.
    v = std::clamp(v, -2147483648.0, 2147483647.0);
    // Going through int32 and uint16 keeps just the low 16 bits of an out-of-range result.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(v)));
}

// The block is a run of equal-size entries. The entry length is the block's first word, each
// entry's key is at byte 4, and h chooses the search rule.
void KeyedSearch(uint32_t h, uint16_t key, const uint8_t* block, uint32_t blockSize, uint8_t* data, uint32_t size)
{
    if (blockSize < 2) {
        FillNoEntry(data, size, 0);
        return;
    }
    const uint16_t entryLen = LoadU16(block);
    // An entry must at least hold its length, flag and key; a shorter length would never advance the walk.
    if (entryLen < 6 || entryLen > blockSize || static_cast<int16_t>(LoadU16(block + 2)) < 0) {
        FillNoEntry(data, size, entryLen);
        return;
    }
    // A partial entry at the end of the block is ignored.
    const uint32_t count = blockSize / entryLen;
    auto keyOf = [&](uint32_t i) { return LoadU16(block + i * entryLen + 4); };
    int64_t taken = -1;
    int64_t earlier = -1;
    switch (h) {
    case 1:
        // Rule 1 takes the first entry whose key is at least the search key, or else the last
        // entry.
        for (uint32_t i = 0; i < count && taken < 0; ++i)
            if (keyOf(i) >= key)
                taken = i;
        if (taken < 0)
            taken = count - 1;
        break;
    case 2:
        // Rule 2 always returns the first entry.
        taken = 0;
        break;
    case 3:
        // Rule 3 takes the first key above the search key and interpolates with the entry before
        // it. Falling back to the last entry, or matching the first entry, leaves nothing to
        // interpolate with.
        for (uint32_t i = 0; i < count && taken < 0; ++i)
            if (keyOf(i) > key)
                taken = i;
        if (taken > 0)
            earlier = taken - 1;
        if (taken < 0)
            taken = count - 1;
        break;
    case 4:
    case 5:
    case 6:
        // Rules 4 to 6 take the first key at least the search key; finding none gives the no-entry
        // fill, as any other h does.
        for (uint32_t i = 0; i < count && taken < 0; ++i)
            if (keyOf(i) >= key)
                taken = i;
        break;
    default:
        break;
    }
    if (taken < 0) {
        FillNoEntry(data, size, entryLen);
        return;
    }
    const uint8_t* entry = block + taken * entryLen;
    // The entry is cut to size and the rest of data is zeroed.
    const uint32_t n = std::min<uint32_t>(size, entryLen);
    std::memcpy(data, entry, n);
    std::memset(data + n, 0, size - n);
    // Interpolation needs the whole entry in data, words 3..5 present and distinct keys. Words
    // 3..5 are blended and the key word becomes the search key.
    if (earlier >= 0 && size >= entryLen && entryLen >= 12) {
        const uint8_t* before = block + earlier * entryLen;
        const uint16_t k0 = LoadU16(before + 4);
        const uint16_t k1 = LoadU16(entry + 4);
        if (k0 != k1) {
            for (uint32_t w = 3; w <= 5; ++w) {
                const int16_t v0 = static_cast<int16_t>(LoadU16(before + 2 * w));
                const int16_t v1 = static_cast<int16_t>(LoadU16(entry + 2 * w));
                StoreU16(data + 2 * w, static_cast<uint16_t>(Interpolate(v0, v1, k0, k1, key)));
            }
            StoreU16(data + 4, key);
        }
    }
}

}  // namespace

std::unique_ptr<OffsetStore> CreateOffsetStore()
{
    return std::unique_ptr<OffsetStore>(new (std::nothrow) OffsetStore());
}

bool StoreServeExtended(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size)
{
    // Offsets with bits 16..23 clear, or rejected by IsBit23Form, are not extended-area offsets.
    if ((offset & 0xFF0000) == 0 || IsBit23Form(offset))
        return false;
    ExtArea& area = s.ext[(offset >> 20) & 0xF];
    // The lock is held while reading so StoreExtended cannot replace the block underneath.
    std::lock_guard<std::mutex> hold(area.lock);
    const uint32_t blockSize = area.size;
    const uint8_t* block = area.block.get();
    if (!block)
        return false;
    const uint32_t form = (offset >> 16) & 0xF;
    const uint32_t top = offset >> 24;
    // Form 4 (bits 16..19) with a zero top byte returns the raw block.
    if (form == 4 && top == 0) {
        const uint32_t n = std::min(size, blockSize);
        std::memcpy(data, block, n);
        std::memset(data + n, 0, size - n);
        return true;
    }
    // Form 0 is a keyed search. Offset 0x00300123 searches area 3 for key 0x0123.
    if (form == 0 && top == 0) {
        KeyedSearch((offset >> 20) & 0xF, static_cast<uint16_t>(offset), block, blockSize, data, size);
        return true;
    }
    return false;
}

void StoreServeRead(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size, bool withinView, uint32_t appId)
{
    // File-copy offsets go only to the hook, at most 4 bytes. Without the hook, data is left
    // untouched.
    if (offset >= kFileCopyFirst && offset <= kFileCopyLast) {
        if (s.hooks.fileCopyStatus)
            s.hooks.fileCopyStatus(s.hooks.ctx, offset, data, std::min<uint32_t>(size, 4));
        return;
    }
    const uint32_t pos = StoreOffset(offset);
    // A read outside these conditions goes to the extended areas; if they decline too, data is
    // left as the caller gave it.
    if (size != 0 && InStore(pos, size) && withinView) {
        FiddleRcv4(s);
        std::memcpy(data, &s.Data[pos], size);
        Monitor(s, kMonitorReadByApp, pos, data, size, appId);
        return;
    }
    StoreServeExtended(s, offset, data, size);
}

void StoreApplyWrite(OffsetStore& s, uint32_t offset, const uint8_t* data, uint32_t size, bool withinView,
                     bool connected, uint32_t appId)
{
    const uint32_t pos = StoreOffset(offset);
    const uint64_t end = uint64_t{pos} + size;
    // Only 0x04E0 up to an end below 0x0538 (so 0x0537 is never written), or 0x4000 to the store
    // end, are copied locally.
    const bool localRange = (pos >= 0x04E0 && end < 0x0538) || (pos >= 0x4000 && end <= kStoreSize);
    if (size != 0 && !s.settings.noLocalCopy && localRange && withinView) {
        // Only the protected values the write covers can change: keep those and put them back.
        std::array<uint8_t, 8 * kProtected.size()> saved;
        unsigned covered = 0;
        for (size_t i = 0; i < kProtected.size(); ++i) {
            const Protected& p = kProtected[i];
            // This is an overlap test with the write. Eight bytes are saved whatever the size, but
            // only p.size bytes are put back.
            if (p.offset < end && p.offset + p.size > pos) {
                std::memcpy(&saved[8 * i], &s.Data[p.offset], 8);
                covered |= 1u << i;
            }
        }
        std::memcpy(&s.Data[pos], data, size);
        // The walk ends as soon as no covered bits remain.
        for (size_t i = 0; covered != 0; ++i, covered >>= 1) {
            if (covered & 1)
                std::memcpy(&s.Data[kProtected[i].offset], &saved[8 * i], kProtected[i].size);
        }
        // Offline writes are also recorded byte by byte in PendingData, with PendingMask marking
        // every byte written.
        if (!connected) {
            std::memcpy(&s.PendingData[pos], data, size);
            std::memset(&s.PendingMask[pos], 0xFF, size);
            s.pendingWrites = true;
        }
    }
    // Hot keys, monitoring and shutdown capture run even when the write was not copied locally.
    HotKeys(s, pos, data, size);
    if (InStore(pos, size))
        Monitor(s, kMonitorWrittenByApp, pos, data, size, appId);
    CaptureShutdown(s, pos, data, size);
}

void StoreNoteWrite(OffsetStore& s, uint32_t offset)
{
    for (size_t i = 0; i < kWriteFlagOffsets.size(); ++i) {
        // A flag moves only from 0 to 1; a nonzero flag is left as it is.
        if (offset == kWriteFlagOffsets[i] && s.writeFlags[i] == 0)
            s.writeFlags[i] = 1;
    }
}

void ProcessRead(OffsetStore& s, bool apply, bool compressed, uint32_t offset, uint32_t length, const uint8_t* src,
                 uint32_t appId)
{
    const uint32_t pos = StoreOffset(offset);
    if (apply && length != 0 && InStore(pos, length)) {
        uint32_t len = length;
        // A compressed block is decoded into Data up to the store end, and len becomes the decoded
        // count marked Known.
        if (compressed)
            len = static_cast<uint32_t>(wire::RleDecode(src, length, &s.Data[pos], kStoreSize - pos));
        else
            std::memcpy(&s.Data[pos], src, length);
        FiddleRcv4(s);
        // A byte found Known must already hold its value: Data is published before Known.
        std::atomic_thread_fence(std::memory_order_release);
        std::memset(&s.Known[pos], 0xFF, len);
        std::memset(&s.ReadCount[pos], 0, len);
        // This is recorded once, on the first block after which the low two bits of byte 0x333C
        // are set.
        if (s.firstDataTime == 0 && (s.Data[0x333C] & 3) != 0)
            s.firstDataTime = Tick(s);
        Monitor(s, kMonitorReceived, pos, &s.Data[pos], len, appId);
        TextArea(s, pos);
        // keySendPos is taken once, from the low nibble of 0x330F, once that byte is known.
        if (s.keySendPos == kKeySendNone && s.Known[0x330F] != 0)
            s.keySendPos = s.Data[0x330F] & 0x0F;
    } else if (apply && !IsBit23Form(offset) && ((offset >> 16) & 0xF) == 4 && (offset >> 24) == 0 && length != 0) {
        if (compressed) {
            // A run item (3 bytes) expands to at most 256 bytes; one byte past the cap is room
            // enough to tell that the data would not fit.
            std::vector<uint8_t> expanded(std::min<size_t>(size_t{length} * 86 + 256, size_t{kExtAreaMax} + 1));
            expanded.resize(wire::RleDecode(src, length, expanded.data(), expanded.size()));
            // Data of 4 bytes or fewer is kept only when it is exactly 4 bytes ending in 0xFF;
            // otherwise the area is not marked present.
            if (expanded.size() > 4 || (expanded.size() == 4 && expanded[3] == 0xFF))
                StoreExtended(s, offset, expanded.data(), expanded.size());
        } else if (length > 4 || (length == 4 && src[3] == 0xFF)) {
            StoreExtended(s, offset, src, length);
        }
    }
    // The poll hook and sim events run for every block, whether it was applied or not.
    if (s.hooks.luaOffsetPoll)
        s.hooks.luaOffsetPoll(s.hooks.ctx);
    SimEvents(s);
}

void StoreReset(OffsetStore& s)
{
    // Clearing Known and ReadCount makes every byte need reading again. Data and the extended
    // blocks stay, but the areas no longer count as present.
    std::memset(s.Known.data(), 0, kStoreSize);
    std::memset(s.ReadCount.data(), 0, kStoreSize);
    for (ExtArea& area : s.ext)
        area.present.store(0, std::memory_order_release);
    StoreU16(&s.Data[0x04DC], 0);
}

void StoreNoteMetRead(OffsetStore& s, uint32_t offset, uint32_t size, bool tick)
{
    // Only the counter of the range's last byte is counted down.
    if (tick && size != 0 && InStore(offset, size)) {
        const uint32_t last = offset + size - 1;
        const uint8_t ctr = s.ReadCount[last];
        if (ctr != 0) {
            if (s.log.FullDetail())
                LogLine(s.log, 0, "ProcessRequestData: Timing down for read at offset %04X (ctr=%d)", last, ctr);
            s.ReadCount[last] = static_cast<uint8_t>(ctr - 1);
        }
    }
    if (s.log.Debug())
        LogLine(s.log, 0, "Removed unneeded entry Offset %04X, Size %d", offset, static_cast<int>(size));
}

NeedScan StoreNeedScan(OffsetStore& s, uint32_t offset, uint32_t size, bool tick)
{
    NeedScan result;
    // A waitForNewData of 0 turns the scan off.
    if (s.settings.waitForNewData == 0 || size == 0 || !InStore(offset, size))
        return result;
    bool pending = false;
    // The scan runs from the last byte down to offset; the post-decrement test cannot wrap at
    // offset 0.
    for (uint32_t i = offset + size; i-- > offset;) {
        if (s.Known[i] != 0)
            continue;
        const uint8_t ctr = s.ReadCount[i];
        // When an unknown byte with counter 0 is found, the counter is set to 2 and the read is
        // reported as needed. Ticks then bring it to 1 and 0, so the next call asks again. Without
        // tick the scan carries on to earlier bytes.
        if (ctr == 0) {
            s.ReadCount[i] = 2;
            if (s.log.FullDetail())
                LogLine(s.log, 0, "ProcessRequestData: Need read at offset %04X", i);
            result.needed = true;
            result.neededOffset = i;
            return result;
        }
        if (tick) {
            if (s.log.FullDetail())
                LogLine(s.log, 0, "ProcessRequestData: Timing down for read at offset %04X (ctr=%d)", i, ctr);
            s.ReadCount[i] = static_cast<uint8_t>(ctr - 1);
            pending = true;
            break;
        }
    }
    if (s.log.FullDetail())
        LogLine(s.log, 0, "ProcessRequestData: Read not needed at offset %04X, Len %d (%s)", offset,
                static_cast<int>(size), pending ? "pending" : "registered");
    return result;
}

}  // namespace kovenet::client
