// Shared ranges: one copy per frame of every range any client reads, so that clients asking
// for the same bytes share one comparison with the simulator and, when they hold the same
// state, one assembled record.
//
// Invariant: a record whose syncGen equals its range's gen has a confirmed copy equal to the
// range's snapshot; a range's gen changes whenever its snapshot's bytes do, and is never 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kovenet::server {

constexpr uint32_t kNoShared = 0xFFFFFFFFu;

struct SharedRange {
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t users = 0;         // records that refer to it; free when 0
    uint32_t copy = 0;          // where its snapshot starts in the table's arena
    uint32_t checkedFrame = 0;  // frame in which the snapshot was last held against the simulator
    uint32_t gen = 1;
    // The data records last assembled from it this frame, for another client whose confirmed
    // copy is the same generation and whose capability is the same.
    uint32_t cacheFrame = 0;
    uint32_t cacheFromGen = 0;
    uint32_t cacheAt = 0;
    uint32_t cacheLength = 0;
    uint8_t cacheCapability = 0;
};

struct SharedRanges {
    struct Key {
        uint32_t address, offset, size;
        bool operator==(const Key& o) const { return address == o.address && offset == o.offset && size == o.size; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            uint64_t h = (static_cast<uint64_t>(k.address) << 32 | k.offset) * 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(h ^ (h >> 29) ^ (static_cast<uint64_t>(k.size) * 0xC2B2AE3D27D4EB4Full));
        }
    };

    std::vector<SharedRange> ranges;
    std::vector<uint32_t> freeRanges;
    std::unordered_map<Key, uint32_t, KeyHash> index;
    std::vector<uint8_t> snapshots;
    size_t snapshotsLive = 0;
    std::vector<uint8_t> emitted;  // this frame's cached records
    uint32_t frame = 1;

    uint8_t* Snapshot(const SharedRange& s) { return snapshots.data() + s.copy; }
};

// Starts a new frame: the simulator may have changed, so every range is compared again when
// next visited.
void NextFrame(SharedRanges& shared);
// The range for these bytes, created when no record refers to it yet; one more user.
uint32_t AcquireShared(SharedRanges& shared, uint32_t address, uint32_t offset, uint32_t size);
void ReleaseShared(SharedRanges& shared, uint32_t index);
// Holds the range's snapshot against the simulator's current bytes once per frame.
void RefreshShared(SharedRanges& shared, SharedRange& s, const uint8_t* current);

}  // namespace kovenet::server
