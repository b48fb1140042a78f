// Local offset store (keeps the client's copy of the offset space, what has arrived and what is needed).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core/core_log.h"

namespace kovenet::client {

constexpr uint32_t kStoreSize = 0x100000;
constexpr uint32_t kViewServeLimit = 0x10000;  // data must end this far into the view to be served or applied
constexpr uint32_t kFileCopyFirst = 0x1000000;
constexpr uint32_t kFileCopyLast = 0x10000FF;
constexpr uint32_t kExtAreas = 16;
constexpr uint8_t kKeySendNone = 0xFF;

// Monitor dump types, as the log names them.
enum MonitorType : int {
    kMonitorSent = 0,
    kMonitorReceived = 1,
    kMonitorExpanded = 2,
    kMonitorReadByApp = 3,
    kMonitorWrittenByApp = 4,
};

// What the store calls outside itself. Every pointer may be null (that subsystem is absent).
struct StoreHooks {
    void* ctx = nullptr;
    uint32_t (*tickMs)(void* ctx) = nullptr;
    // Called with the whole range; the logging side clips it to its monitor ranges.
    void (*monitor)(void* ctx, int type, uint32_t offset, const uint8_t* bytes, uint32_t length,
                    uint32_t appId) = nullptr;
    // Remote file copy status for offsets kFileCopyFirst..kFileCopyLast (fills at most 4 bytes).
    void (*fileCopyStatus)(void* ctx, uint32_t offset, uint8_t* data, uint32_t size) = nullptr;
    void (*luaOffsetPoll)(void* ctx) = nullptr;          // no-op on the Lua side when nothing is registered
    bool (*luaSimEventsRegistered)(void* ctx) = nullptr;
    void (*luaSimEvent)(void* ctx, int event) = nullptr;
    void (*luaTextEvent)(void* ctx, uint32_t typeMask, const uint8_t* bytes, uint32_t length) = nullptr;
};

struct StoreSettings {
    bool fiddleRcv4 = false;
    bool noLocalCopy = false;
    bool hotKeysLocal = true;
    bool allowShutdown = false;
    uint32_t waitForNewData = 500;
};

// The most an extended area holds: what one receive buffer can carry. Larger data (an encoded
// record expands up to 86-fold) is refused rather than kept.
constexpr uint32_t kExtAreaMax = 0x1F000;

// Extended area blocks are replaced by the network thread while the main thread may be copying
// from them: the lock covers the block and its size. One block per area, never above kExtAreaMax;
// a longer block replaces (and frees) the one before.
struct ExtArea {
    std::atomic<uint8_t> present{0};
    std::mutex lock;
    uint32_t size = 0;
    uint32_t capacity = 0;
    std::unique_ptr<uint8_t[]> block;
    bool refusedLogged = false;  // "too long" is logged once per area
};

struct ShutdownCapture {
    uint32_t time = 0;
    uint16_t code = 0;        // 0xDCBA or 0xABCD once requested
    bool requested = false;
    uint16_t lastOtherCode = 0;
};

struct TextState {
    std::array<uint8_t, 16> header{};
    std::vector<uint8_t> text;
    uint32_t time = 0;
    bool passed = false;
};

struct SimEventState {
    uint16_t w3BD2 = 0;
    uint16_t w32FC = 0;
    uint16_t w3F02 = 0;
};

// Write flags of 0x0FF0, 0xCC04 and 0xD000, in that order; the base-data block clears them.
// No follow-up reads go with them: the results an application waits for after writing there
// (0x1000 for 256 bytes, 0xCC08 for 1016, 0xD00C for 8) lie inside the base-data reads of
// 0x0FF0 (272), 0xCC04 (1020) and 0xD000 (20), so the server already sends every change of them,
// and asking again in the same block would only send the same bytes twice.
constexpr std::array<uint32_t, 3> kWriteFlagOffsets = {0x0FF0, 0xCC04, 0xD000};

struct OffsetStore {
    std::array<uint8_t, kStoreSize> Data{};
    std::array<uint8_t, kStoreSize> Known{};
    std::array<uint8_t, kStoreSize> ReadCount{};
    std::array<uint8_t, kStoreSize> PendingData{};
    std::array<uint8_t, kStoreSize> PendingMask{};
    bool pendingWrites = false;
    std::array<ExtArea, kExtAreas> ext;
    std::array<int8_t, 3> writeFlags{};
    // The key-send read index: set here on first sync, advanced by the main thread, read by the network thread.
    std::atomic<uint8_t> keySendPos{kKeySendNone};
    uint32_t firstDataTime = 0;
    ShutdownCapture shutdown;
    TextState text;
    SimEventState sim;
    StoreSettings settings;
    StoreHooks hooks;
    CoreLog log;
};

// Five 1 MiB arrays: always on the heap. Null when the memory cannot be had.
std::unique_ptr<OffsetStore> CreateOffsetStore();

// Bit 23 with any of bits 16-19: a mirror of 0x10000-0xFFFFF.
inline bool IsBit23Form(uint32_t offset)
{
    return (offset & 0x8F0000u) > 0x800000u;
}
inline uint32_t StoreOffset(uint32_t offset)
{
    return IsBit23Form(offset) ? (offset & 0xFFFFFu) : offset;
}
inline bool InStore(uint32_t offset, uint64_t size)
{
    return uint64_t{offset} + size <= kStoreSize;
}
// Reads starting exactly at these are served before the request is sent, all others after.
inline bool IsPassZeroOffset(uint32_t storeOffset)
{
    // Asked for every read: most offsets fall outside 0x0FF0-0xD008 and are turned away at once.
    if (storeOffset - 0x0FF0u > 0xD008u - 0x0FF0u)
        return false;
    switch (storeOffset) {
    case 0xD000:
    case 0xD008:
    case 0xC824:
    case 0xCC04:
    case 0xCC24:
    case 0x0FF0:
    case 0x0FFC:
        return true;
    default:
        return false;
    }
}

// withinView: the record's data area ends within kViewServeLimit bytes of the view start.
// data has size bytes.
void StoreServeRead(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size, bool withinView, uint32_t appId);

// Whether a read copied straight out of Data is all StoreServeRead would do: no FiddleRCV4 copies
// and no monitor to tell. Settings and hooks are fixed while requests run, so a walk asks once.
inline bool StoreServePlain(const OffsetStore& s)
{
    return !s.settings.fiddleRcv4 && !s.hooks.monitor;
}

// The copy of a plain read; the usual sizes without a call.
inline void StoreCopyOut(uint8_t* data, const uint8_t* src, uint32_t size)
{
    switch (size) {
    case 1:
        *data = *src;
        break;
    case 2:
        std::memcpy(data, src, 2);
        break;
    case 4:
        std::memcpy(data, src, 4);
        break;
    case 8:
        std::memcpy(data, src, 8);
        break;
    default:
        std::memcpy(data, src, size);
        break;
    }
}

// data has size + 4 readable bytes (the request rule guarantees the DWORD after a record).
void StoreApplyWrite(OffsetStore& s, uint32_t offset, const uint8_t* data, uint32_t size, bool withinView,
                     bool connected, uint32_t appId);

void StoreNoteWrite(OffsetStore& s, uint32_t offset);

// One received data record (network thread). length is the bytes at src (encoded length when compressed).
void ProcessRead(OffsetStore& s, bool apply, bool compressed, uint32_t offset, uint32_t length, const uint8_t* src,
                 uint32_t appId);

// Disconnection: nothing is known or needed any more; Data stays.
void StoreReset(OffsetStore& s);

// Known holds only 0 and 0xFF, so a run is all known exactly when its bytes AND to all ones;
// checked a word at a time because every request asks this of every read.
inline bool StoreAllKnown(const OffsetStore& s, uint32_t offset, uint32_t size)
{
    const uint8_t* known = &s.Known[offset];
    if (size == 4) {
        uint32_t word;
        std::memcpy(&word, known, 4);
        return word == ~uint32_t{0};
    }
    if (size == 2) {
        uint16_t word;
        std::memcpy(&word, known, 2);
        return word == 0xFFFF;
    }
    uint32_t n = size;
    for (; n >= 8; n -= 8, known += 8) {
        uint64_t word;
        std::memcpy(&word, known, 8);
        if (word != ~uint64_t{0})
            return false;
    }
    if (n >= 4) {
        uint32_t word;
        std::memcpy(&word, known, 4);
        if (word != ~uint32_t{0})
            return false;
        n -= 4;
        known += 4;
    }
    for (; n > 0; --n, ++known)
        if (*known == 0)
            return false;
    return true;
}

// Read decision for the optimiser. offset is the store offset.
inline bool StoreReadMet(const OffsetStore& s, uint32_t offset, uint32_t size)
{
    if (!InStore(offset, size))
        return false;
    if (size == 0)
        return true;
    // Known first: in the steady state every read is known and its need counter never looked at.
    return StoreAllKnown(s, offset, size) || s.ReadCount[offset + size - 1] != 0;
}

struct NeedScan {
    bool needed = false;
    uint32_t neededOffset = 0;
};
// For a read that goes to the server: registers the first byte it needs. tick: the once-per-second
// timing-down tick is on for this block.
NeedScan StoreNeedScan(OffsetStore& s, uint32_t offset, uint32_t size, bool tick);
// A read met locally: counts its last byte's need down on the tick and logs its removal.
void StoreNoteMetRead(OffsetStore& s, uint32_t offset, uint32_t size, bool tick);

// Keyed search or block copy of an extended area (offset has bits 16-23 set). Returns false when
// the data area was left as it was.
bool StoreServeExtended(OffsetStore& s, uint32_t offset, uint8_t* data, uint32_t size);

// Whether byte offset has arrived (acquire: its Data byte is then valid).
inline bool StoreKnown(const OffsetStore& s, uint32_t offset)
{
    return offset < kStoreSize && __atomic_load_n(&s.Known[offset], __ATOMIC_ACQUIRE) != 0;
}

}  // namespace kovenet::client
