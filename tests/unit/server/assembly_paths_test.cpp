// The fast ways through assembly must put the same bytes on the wire as the plain ones: the
// record writer against the wire library's, memory windows against one DataAt per range, and
// record keeping across arena packing and list changes between assembly and confirmation.
#include <gtest/gtest.h>

#include <random>

#include "server/offset_records.h"
#include "server/payload_writer.h"
#include "tests/unit/server/core_fixture.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;
using testing::SeenBlock;
using Bytes = std::vector<uint8_t>;

TEST(PayloadWriter, WritesTheSameRecordsAsTheWireLibrary)
{
    struct Case {
        uint32_t offset;
        Bytes data;
        uint8_t capability;
    };
    const Bytes zeros(300, 0);
    Bytes distinctWithAa(16);
    for (size_t i = 0; i < distinctWithAa.size(); ++i) distinctWithAa[i] = static_cast<uint8_t>(0xA0 + i);
    const Case cases[] = {
        {0x0238, {}, 0},                    // no data: a size-0 record
        {0x0238, {}, 2},
        {0x0238, {1, 2, 3}, 3},             // too short to encode
        {0x4000, {0, 0, 0, 0}, 1},          // encoded, shorter
        {0x4000, {0, 0, 0, 0}, 3},          // encoded, compact
        {0x4000, {1, 1, 1, 2}, 1},          // not shorter: plain
        {0x4000, distinctWithAa, 3},        // a lone 0xAA makes it longer: plain
        {0x4000, zeros, 0},                 // capability 0 never encodes
        {0x4000, zeros, 0x04},              // any capability bit encodes
        {0x1000000, zeros, 3},              // too high for the compact form
        {0xFFFFFF, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 2},
    };
    for (const Case& k : cases) {
        Bytes mine(wire::kServerBufferSize, 0xCC), theirs(wire::kServerBufferSize, 0xCC);
        PayloadWriter a(mine.data(), mine.size());
        wire::BlockWriter b(theirs.data(), theirs.size());
        for (int i = 0; i < 3; ++i) {  // a few in a row: each starts where the last ended
            ASSERT_TRUE(a.AppendForClient(k.offset + i, k.data.data(), static_cast<uint32_t>(k.data.size()), k.capability));
            ASSERT_EQ(b.AppendDataRecordForClient(k.offset + i, k.data.empty() ? zeros.data() : k.data.data(),
                                                  static_cast<uint32_t>(k.data.size()), k.capability),
                      wire::AppendStatus::Ok);
        }
        mine.resize(a.Finish(7));
        theirs.resize(b.Finish(7, 0));
        EXPECT_EQ(mine, theirs) << std::hex << k.offset << " cap " << int(k.capability) << " size " << k.data.size();
    }
}

TEST(PayloadWriter, RefusesWhatDoesNotFitAndKeepsTheBlockWhole)
{
    // Room for the header and one 16-byte record of 20 bytes, not for a second one.
    Bytes buf(wire::kBlockHeaderSize + wire::kRecordHeaderSize + 20 + 10);
    PayloadWriter w(buf.data(), buf.size());
    const Bytes data(20, 0x11);
    EXPECT_TRUE(w.AppendForClient(0x4000, data.data(), 20, 0));
    EXPECT_FALSE(w.AppendForClient(0x4014, data.data(), 20, 0));
    EXPECT_FALSE(w.AppendPlain(0x1000000, data.data(), 4, true));  // compact form cannot hold it
    EXPECT_EQ(w.PayloadLength(), wire::kRecordHeaderSize + 20);
}

class AssemblyPaths : public CoreFixture {};

// A seeded run of reads, changes, own writes and lost sends; every block assembled.
std::vector<Bytes> Scenario(testing::FakeSim& sim, ServerCore& core, int seed)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    const uint8_t caps[] = {0, 1, 3};
    std::vector<int> slots;
    for (uint8_t cap : caps) {
        const int s = OccupySlot(core);
        core.clients[static_cast<size_t>(s)].data.capability = cap;
        slots.push_back(s);
    }
    std::vector<Bytes> blocks;
    Bytes out(wire::kServerBufferSize);
    for (int frame = 0; frame < 150; ++frame) {
        sim.now += rng() % 400;
        for (int k = 0; k < 2; ++k) {
            const uint32_t offset = rng() % 2 ? rng() % 0x2000 : 0x2000 + rng() % 0xD000;
            const uint32_t size = rng() % 6 == 0 ? rng() % 1500 : rng() % 70;
            RegisterRead(core, offset, slots[rng() % slots.size()], size);
        }
        for (uint32_t k = rng() % 30; k > 0; --k) {
            const uint32_t at = rng() % 0x10000;
            const uint32_t len = rng() % 3 == 0 ? 1 : rng() % 40;
            const uint8_t v = static_cast<uint8_t>(rng());
            for (uint32_t i = 0; i < len && at + i < 0x10000; ++i) *sim.At(at + i) = rng() % 2 ? v : 0xAA;
        }
        for (int s : slots) {
            for (int rep = 0; rep < 3; ++rep) {
                const size_t len = AssembleClientBlock(core, s, out.data());
                if (len == 0) break;
                blocks.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
                ConfirmBlock(core.clients[static_cast<size_t>(s)].data, rng() % 7 != 0);
                if (!core.blockFull) break;
            }
        }
    }
    return blocks;
}

TEST_F(AssemblyPaths, MemoryWindowsGiveTheSameBlocksAsOneLookUpPerRange)
{
    for (const char* maximumBlock : {"512", "16256"}) {
        for (int seed = 1; seed <= 3; ++seed) {
            settings.Set("Config", "MaximumBlock", maximumBlock);
            testing::FakeSim plainSim, windowSim;
            plainSim.regions = false;
            ServerCore plain, windowed;
            for (ServerCore* c : {&plain, &windowed}) c->config = LoadConfigValues(settings);
            plain.sim = &plainSim;
            windowed.sim = &windowSim;
            const std::vector<Bytes> a = Scenario(plainSim, plain, seed);
            const std::vector<Bytes> b = Scenario(windowSim, windowed, seed);
            ASSERT_GT(a.size(), 100u);
            ASSERT_EQ(a.size(), b.size()) << maximumBlock << " seed " << seed;
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "block " << i << " seed " << seed;
        }
    }
}

TEST_F(AssemblyPaths, ClientHoldsEveryRangeAfterAnyRunOfBlocks)
{
    // What a client rebuilds from the blocks must equal the simulator's bytes once the
    // server has nothing more to send: no change lost, however the records were merged,
    // packed or left unconfirmed on the way.
    settings.Set("Config", "MaximumBlock", "1024");
    SetUp();
    std::mt19937 rng(7);
    const int c = Client(3);
    std::vector<uint8_t> mirror(0x10000);
    Bytes out(wire::kServerBufferSize);
    auto drain = [&](bool mayLose) {
        for (int i = 0; i < 200; ++i) {
            const size_t len = AssembleClientBlock(core, c, out.data());
            if (len == 0) return;
            const bool sent = !mayLose || rng() % 4 != 0;
            if (sent) {
                for (const auto& r : testing::Decode(out.data(), len).records)
                    std::copy(r.bytes.begin(), r.bytes.end(), mirror.begin() + r.offset);
            }
            ConfirmBlock(Records(c), sent);
        }
    };
    for (int round = 0; round < 60; ++round) {
        // Ranges that touch grow by merging, which leaves old copies behind to be packed;
        // the one at 0x6000 grows by 30 bytes a round, so the arenas are packed several times.
        const uint32_t at = 0x4000 + (rng() % 64) * 24;
        Read(c, at, 8 + rng() % 40);
        Read(c, 0x6000 + 30 * static_cast<uint32_t>(round), 30);
        for (int k = 0; k < 20; ++k) *sim.At(0x4000 + rng() % 0x2800) = static_cast<uint8_t>(rng());
        drain(true);
    }
    sim.now += 5000;
    drain(false);
    for (const OffsetRecord& r : Records(c).records)
        for (uint32_t i = 0; i < r.size; ++i)
            ASSERT_EQ(mirror[r.offset + i], *sim.At(r.offset + i)) << std::hex << r.offset + i;
    EXPECT_GT(Records(c).records.size(), 1u);
}

TEST_F(AssemblyPaths, ReadArrivingBetweenAssemblyAndConfirmationKeepsTheBlockConfirmed)
{
    const int c = Client();
    Read(c, 0x5000, 8);
    Next(c);
    *sim.At(0x5003) = 0x77;
    Bytes out(wire::kServerBufferSize);
    ASSERT_GT(AssembleClientBlock(core, c, out.data()), 0u);
    Read(c, 0x4000, 8);  // inserted at the head: every record moves along the list
    ConfirmBlock(Records(c), true);
    const SeenBlock next = Next(c);  // only the new range, the change went out already
    ASSERT_EQ(next.records.size(), 1u);
    EXPECT_EQ(next.records[0].offset, 0x4000u);
    EXPECT_TRUE(Next(c).records.empty());
}

}  // namespace
}  // namespace kovenet::server
