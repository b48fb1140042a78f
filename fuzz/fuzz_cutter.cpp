// Fuzz target: the server's stream cutter fed one input split into reads of varying size and time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wire/block.h"
#include "wire/cutter.h"
#include "wire/le.h"
#include "wire/walk.h"

namespace {

using namespace kovenet::wire;

struct Checker : CutterVisitor {
    bool ignoreSumcheck = false;
    uint64_t delivered = 0;
    uint64_t failed = 0;

    CutterVerdict OnBlock(const uint8_t* block, size_t length) override
    {
        if (length < kBlockHeaderSize || length > kServerReceiveArea) __builtin_trap();
        const BlockHeader h = ReadBlockHeader(block);
        if (static_cast<uint64_t>(h.ulSize) + kBlockHeaderSize != length) __builtin_trap();
        if (!ignoreSumcheck) {
            if (h.ulSize == 0) __builtin_trap();
            if (BlockSum(block + kBlockHeaderSize, h.ulSize) != h.uSum) __builtin_trap();
        }
        delivered += length;
        // Behave as the server does: a payload it cannot walk ends the read.
        ClientPayloadVisitor ignore;
        const WalkResult r = WalkClientPayload(block + kBlockHeaderSize, h.ulSize, ignore);
        return r.status == WalkStatus::End ? CutterVerdict::Continue : CutterVerdict::DiscardRest;
    }
    void OnBlockFailure(const BlockFailure& f) override
    {
        if (f.sumFails == 0) __builtin_trap();
        if (ignoreSumcheck && f.fault != BlockFault::Oversize) __builtin_trap();
        ++failed;
    }
};

uint32_t NextRandom(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    // Byte 0: sum checking and read-size scale; byte 1: time step scale; bytes 2-3: split seed.
    const bool ignoreSumcheck = (data[0] & 1) != 0;
    const uint32_t maxRead = 1u << ((data[0] >> 1) % 17);
    const uint32_t maxStep = 1u + data[1] * 4u;
    uint32_t state = 0x9E3779B9u ^ LoadU16(data + 2);
    data += 4;
    size -= 4;

    auto cutter = std::make_unique<BlockCutter>();  // 32 KB: keep it off the stack
    cutter->ignoreSumcheck = ignoreSumcheck;
    Checker checker;
    checker.ignoreSumcheck = ignoreSumcheck;

    uint32_t now = 0xFFFFF000u;  // let the tick count wrap during longer inputs
    uint64_t discarded = 0;
    size_t pos = 0;
    while (pos < size) {
        const size_t take = std::min<size_t>(size - pos, 1 + NextRandom(state) % maxRead);
        // Each read in its own exact-size heap copy, so an overread is caught.
        std::vector<uint8_t> read(data + pos, data + pos + take);
        const FeedResult r = cutter->Feed(read.data(), read.size(), now, checker);
        if (r.leftover != cutter->Held() || r.leftover > kServerReceiveArea) __builtin_trap();
        discarded += r.discarded;
        pos += take;
        now += NextRandom(state) % maxStep;
    }
    discarded += cutter->ExpirePartial(now + kPartialBlockTimeoutMs + 1, checker);
    if (cutter->Held() != 0) __builtin_trap();
    // Every byte fed is either handed out in a block or reported as dropped.
    if (checker.delivered + discarded != size) __builtin_trap();
    return 0;
}
