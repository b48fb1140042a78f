// Clients reading the same ranges share one comparison and one assembled record a frame: what
// each client is sent must be exactly what it would be sent on its own, and no change may be
// lost however frames, writes and lost sends fall.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "server/offset_records.h"
#include "server/shared_ranges.h"
#include "tests/unit/server/core_fixture.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;
using Bytes = std::vector<uint8_t>;

// A seeded run: four clients, two pairs with the same capability, mostly the same reads, with
// changes, lost sends and frames that the platform ends only sometimes.
std::vector<Bytes> RunClients(testing::FakeSim& sim, ServerCore& core, int seed, bool sharing, uint32_t maximumBlock,
                              bool midFrameMoves)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const uint8_t caps[] = {3, 3, 0, 0};
    std::vector<int> slots;
    for (uint8_t cap : caps) {
        const int s = OccupySlot(core);
        core.clients[static_cast<size_t>(s)].data.capability = cap;
        slots.push_back(s);
    }
    core.config.maximumBlock = maximumBlock;
    std::vector<Bytes> blocks;
    Bytes out(wire::kServerBufferSize);
    for (int frame = 0; frame < 120; ++frame) {
        sim.now += rng() % 300;
        for (int k = 0; k < 3; ++k) {
            const uint32_t offset = rng() % 2 ? rng() % 0x2000 : 0x2000 + rng() % 0xD000;
            const uint32_t size = rng() % 8 == 0 ? rng() % 1200 : 1 + rng() % 70;
            // Usually every client reads it, as programs of one kind on several PCs do.
            for (int s : slots)
                if (rng() % 5 != 0) RegisterRead(core, offset, s, size);
        }
        for (uint32_t k = rng() % 40; k > 0; --k) {
            const uint32_t at = rng() % 0x10000;
            const uint32_t len = rng() % 3 == 0 ? 1 : rng() % 40;
            for (uint32_t i = 0; i < len && at + i < 0x10000; ++i) *sim.At(at + i) = static_cast<uint8_t>(rng() % 4);
        }
        // The platform ends every frame; the moving simulator stands for one that does not.
        if (!midFrameMoves || rng() % 3 != 0) BeginFrame(core);
        for (int s : slots) {
            if (midFrameMoves && rng() % 6 == 0) *sim.At(0x2000 + rng() % 0xE000) ^= 1;
            for (int rep = 0; rep < 3; ++rep) {
                AssemblyContext ctx = core.Assembly();
                if (!sharing) ctx.shared = nullptr;
                const size_t len = AssembleBlock(ctx, core.clients[static_cast<size_t>(s)].data, s, out.data());
                if (len == 0) break;
                blocks.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
                ConfirmBlock(core.clients[static_cast<size_t>(s)].data, rng() % 7 != 0);
                if (!ctx.blockFull) break;
            }
        }
    }
    return blocks;
}

TEST(SharedAssembly, ClientsGetTheSameBlocksAsWhenEachIsComparedAlone)
{
    // Without changes in the middle of a frame the shared frame's bytes are the simulator's
    // own, so the blocks must match byte for byte.
    testing::FakeSettings settings;
    for (uint32_t maximumBlock : {512u, 16256u}) {
        for (int seed = 1; seed <= 4; ++seed) {
            testing::FakeSim aloneSim, sharedSim;
            ServerCore alone, shared;
            for (ServerCore* c : {&alone, &shared}) c->config = LoadConfigValues(settings);
            alone.sim = &aloneSim;
            shared.sim = &sharedSim;
            const std::vector<Bytes> a = RunClients(aloneSim, alone, seed, false, maximumBlock, false);
            const std::vector<Bytes> b = RunClients(sharedSim, shared, seed, true, maximumBlock, false);
            ASSERT_GT(a.size(), 100u);
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
                ASSERT_EQ(a[i], b[i]) << "block " << i << " seed " << seed << " maximum " << maximumBlock;
            ASSERT_EQ(a.size(), b.size()) << maximumBlock << " seed " << seed;
            EXPECT_FALSE(shared.shared.ranges.empty());
        }
    }
}

TEST(SharedAssembly, ChangesInTheMiddleOfAFrameAreNotLost)
{
    // With the simulator moving between clients of one frame the blocks may differ from the
    // lone ones, but once the platform ends a frame and nothing moves, nothing is left to send.
    testing::FakeSettings settings;
    testing::FakeSim sim;
    ServerCore core;
    core.config = LoadConfigValues(settings);
    core.sim = &sim;
    ASSERT_GT(RunClients(sim, core, 5, true, 1024, true).size(), 100u);
    sim.now += 5000;
    Bytes out(wire::kServerBufferSize);
    for (int n = 0; n < 40; ++n) {
        BeginFrame(core);
        for (int s = 0; s < 4; ++s) {
            while (AssembleClientBlock(core, s, out.data()) > 0) ConfirmBlock(core.clients[static_cast<size_t>(s)].data, true);
        }
    }
    BeginFrame(core);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(AssembleClientBlock(core, s, out.data()), 0u) << "slot " << s;
        for (const OffsetRecord& r : core.clients[static_cast<size_t>(s)].data.records) {
            if (r.size == 0) continue;
            const uint8_t* now = sim.DataAt(r.address, r.size);
            ASSERT_NE(now, nullptr);
            ASSERT_EQ(0, std::memcmp(core.clients[static_cast<size_t>(s)].data.Confirmed(r), now, r.size))
                << "slot " << s << std::hex << " offset " << r.offset;
        }
    }
}

class SharedFrames : public CoreFixture {};

TEST_F(SharedFrames, EveryClientEndsWithEveryChangeWhateverTheFramesAndLosses)
{
    std::mt19937 rng(11);
    std::vector<int> slots = {Client(3), Client(3), Client(0)};
    std::vector<std::vector<uint8_t>> mirror(slots.size(), std::vector<uint8_t>(0x10000));
    Bytes out(wire::kServerBufferSize);
    auto assemble = [&](size_t i, bool mayLose) {
        const size_t len = AssembleClientBlock(core, slots[i], out.data());
        if (len == 0) return false;
        const bool sent = !mayLose || rng() % 4 != 0;
        if (sent)
            for (const auto& r : testing::Decode(out.data(), len).records)
                std::copy(r.bytes.begin(), r.bytes.end(), mirror[i].begin() + r.offset);
        ConfirmBlock(Records(slots[i]), sent);
        return true;
    };
    for (int round = 0; round < 80; ++round) {
        for (size_t i = 0; i < slots.size(); ++i) Read(slots[i], 0x4000 + (rng() % 40) * 24, 4 + rng() % 40);
        if (round % 10 == 0) Write(slots[0], 0x4000 + rng() % 0x400, {1, 2, 3, 4, 5});
        if (rng() % 2) BeginFrame(core);
        for (size_t i = 0; i < slots.size(); ++i) {
            // Changes land between clients of one frame as well as between frames.
            for (int k = 0; k < 6; ++k) *sim.At(0x4000 + rng() % 0x400) = static_cast<uint8_t>(rng());
            assemble(i, true);
        }
    }
    sim.now += 5000;
    for (int n = 0; n < 50; ++n) {
        BeginFrame(core);
        for (size_t i = 0; i < slots.size(); ++i) assemble(i, false);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        ASSERT_GT(Records(slots[i]).records.size(), 1u);
        for (const OffsetRecord& r : Records(slots[i]).records)
            for (uint32_t k = 0; k < r.size; ++k)
                ASSERT_EQ(mirror[i][r.offset + k], *sim.At(r.offset + k)) << "client " << i << std::hex << " at " << r.offset + k;
    }
}

TEST_F(SharedFrames, AWriteReachesTheOtherClientInTheSameFrame)
{
    const int a = Client(), b = Client();
    Read(a, 0x4000, 16);
    Read(b, 0x4000, 16);
    BeginFrame(core);
    Next(a);
    Next(b);
    BeginFrame(core);
    EXPECT_TRUE(Next(a).records.empty());
    Write(a, 0x4004, {9, 8, 7, 6});  // arrives between two clients' sends of one frame
    EXPECT_TRUE(Next(a).records.empty());
    const auto seen = Next(b);
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].offset, 0x4004u);
    EXPECT_EQ(seen.records[0].bytes, (Bytes{9, 8, 7, 6}));
}

TEST(SharedRangeTable, RangesAreSharedCountedAndReused)
{
    SharedRanges t;
    const uint32_t a = AcquireShared(t, 0x40004000, 0x4000, 16);
    EXPECT_EQ(AcquireShared(t, 0x40004000, 0x4000, 16), a);
    const uint32_t other = AcquireShared(t, 0x40004000, 0x4000, 8);  // another size: another range
    EXPECT_NE(other, a);
    const uint32_t genBefore = t.ranges[a].gen;
    ReleaseShared(t, a);
    EXPECT_EQ(t.ranges[a].users, 1u);
    ReleaseShared(t, a);
    EXPECT_EQ(t.ranges[a].users, 0u);
    ReleaseShared(t, a);  // once more: nothing to release
    const uint32_t again = AcquireShared(t, 0x40005000, 0x5000, 4);
    EXPECT_EQ(again, a);  // the free slot is taken
    EXPECT_NE(t.ranges[again].gen, genBefore);  // no record holding the old generation matches

    // A change moves the generation; the same bytes again do not.
    const uint8_t now[4] = {1, 2, 3, 4};
    const uint32_t g0 = t.ranges[again].gen;
    RefreshShared(t, t.ranges[again], now);
    const uint32_t g1 = t.ranges[again].gen;
    EXPECT_NE(g1, g0);
    NextFrame(t);
    RefreshShared(t, t.ranges[again], now);
    EXPECT_EQ(t.ranges[again].gen, g1);
    EXPECT_EQ(t.ranges[again].checkedFrame, t.frame);
}

TEST(SharedRangeTable, ManyRangesComingAndGoingKeepTheirSnapshots)
{
    // Freed snapshots are packed away: the live ones must keep their bytes through it.
    SharedRanges t;
    std::vector<uint32_t> held;
    std::vector<uint8_t> bytes(200);
    for (uint32_t i = 0; i < 400; ++i) {
        const uint32_t r = AcquireShared(t, 0x1000 + i * 300, 0x1000 + i * 300, 100 + i % 100);
        for (auto& b : bytes) b = static_cast<uint8_t>(i);
        RefreshShared(t, t.ranges[r], bytes.data());
        if (i % 3 == 0) held.push_back(r);
        else ReleaseShared(t, r);
    }
    EXPECT_LT(t.snapshots.size(), 3 * t.snapshotsLive + 8192);
    for (uint32_t r : held) {
        const SharedRange& s = t.ranges[r];
        const uint8_t want = static_cast<uint8_t>((s.address - 0x1000) / 300);
        for (uint32_t k = 0; k < s.size; ++k) ASSERT_EQ(t.Snapshot(s)[k], want);
    }
}

}  // namespace
}  // namespace kovenet::server
