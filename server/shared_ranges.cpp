// Shared ranges (keeps one snapshot per frame of every range read by any client).
#include "server/shared_ranges.h"

#include "server/payload_writer.h"

namespace kovenet::server {

void NextFrame(SharedRanges& shared)
{
    if (++shared.frame == 0) {
        // After a wrap no range may look checked in a frame that has not been compared.
        for (SharedRange& s : shared.ranges) s.checkedFrame = s.cacheFrame = 0;
        shared.frame = 1;
    }
    shared.emitted.clear();
}

namespace {

uint32_t AllocSnapshot(SharedRanges& shared, uint32_t size)
{
    const size_t waste = shared.snapshots.size() - shared.snapshotsLive;
    if (waste > shared.snapshotsLive && waste > 4096) {
        std::vector<uint8_t> packed;
        packed.reserve(shared.snapshotsLive + size);
        for (SharedRange& s : shared.ranges) {
            if (s.users == 0) continue;
            const size_t at = packed.size();
            packed.insert(packed.end(), shared.snapshots.begin() + s.copy, shared.snapshots.begin() + s.copy + s.size);
            s.copy = static_cast<uint32_t>(at);
        }
        shared.snapshots.swap(packed);
    }
    const size_t at = shared.snapshots.size();
    shared.snapshots.resize(at + size);
    shared.snapshotsLive += size;
    return static_cast<uint32_t>(at);
}

}  // namespace

uint32_t AcquireShared(SharedRanges& shared, uint32_t address, uint32_t offset, uint32_t size)
{
    const SharedRanges::Key key{address, offset, size};
    const auto found = shared.index.find(key);
    if (found != shared.index.end()) {
        ++shared.ranges[found->second].users;
        return found->second;
    }
    uint32_t i;
    if (!shared.freeRanges.empty()) {
        i = shared.freeRanges.back();
        shared.freeRanges.pop_back();
    } else {
        i = static_cast<uint32_t>(shared.ranges.size());
        shared.ranges.emplace_back();
    }
    const uint32_t copy = AllocSnapshot(shared, size);
    SharedRange& s = shared.ranges[i];
    const uint32_t gen = s.gen;  // a reused range keeps counting, so no stale generation matches
    s = SharedRange();
    s.address = address;
    s.offset = offset;
    s.size = size;
    s.users = 1;
    s.copy = copy;
    s.gen = gen + 1 == 0 ? 1 : gen + 1;
    shared.index.emplace(key, i);
    return i;
}

void ReleaseShared(SharedRanges& shared, uint32_t index)
{
    if (index >= shared.ranges.size()) return;
    SharedRange& s = shared.ranges[index];
    if (s.users == 0 || --s.users > 0) return;
    shared.index.erase(SharedRanges::Key{s.address, s.offset, s.size});
    shared.snapshotsLive -= s.size;
    shared.freeRanges.push_back(index);
}

void RefreshShared(SharedRanges& shared, SharedRange& s, const uint8_t* current)
{
    uint8_t* snap = shared.Snapshot(s);
    if (!SameBytes(current, snap, s.size)) {
        // The generation moves first: should the copy fault half way, no record can claim to
        // hold the half-copied bytes.
        s.checkedFrame = 0;
        s.gen = s.gen + 1 == 0 ? 1 : s.gen + 1;
        CopyBytes(snap, current, s.size);
    }
    s.checkedFrame = shared.frame;
}

}  // namespace kovenet::server
