// MakeSmallerRequest: known reads removed, compact and extended-area reads, 64-bit folding, Deny cuts and tags.
#include "client/core/optimiser.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "wire/block.h"

namespace kovenet::client::test {
namespace {

using wire::LoadU32;

// No members of its own; each test below feeds a record list to Optimise and inspects the block,
// the engine's optimiser state or the store.
class OptimiserTest : public EngineTest {};

// A read whose bytes are already in the store is removed, unless the poll interval has passed
// while nothing waits to be sent; then one read still goes out so the server is asked for data.
TEST_F(OptimiserTest, KnownReadsLeaveNothingUnlessIdle)
{
    Arrive(0x0238, {1, 2, 3, 4});
    Arrive(0x0560, Bytes(8, 1));
    // Both reads cover ranges that Arrive has filled, so both count as met.
    const Bytes records = AreaBuilder().Read(0x0238, 4).Read(0x0560, 8).bytes;
    // Application id 0 adds no tag, so removing both reads leaves nothing at all.
    EXPECT_TRUE(Optimise(records, 0).empty());

    engine->optimiser.lastDataSendTime = now - 2000;  // PollInterval has passed
    const Bytes block = Optimise(records, 0);
    const auto recs = Records(block);
    // Only the first known read is kept, as a compact read; the second is still dropped.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, 0x7001u);
    EXPECT_EQ(recs[0].offset, 0x0238u);
    // Sending that poll read raises the optimiser's dataRequest flag.
    EXPECT_TRUE(engine->optimiser.dataRequest.load());

    queueEmpty = false;  // not idle while blocks wait to be sent
    EXPECT_TRUE(Optimise(records, 0).empty());
}

// An unknown read goes out as one compact read, and its last byte becomes the byte the caller must
// wait for.
TEST_F(OptimiserTest, UnknownReadBecomesACompactReadAndRegistersItsLastByte)
{
    bool needed = false;
    uint32_t neededOffset = 0;
    // The third argument to Read is the destination, which is carried through unchanged into the
    // compact read.
    const Bytes block = Optimise(AreaBuilder().Read(0x6000, 8, 0x1234).bytes, 0, &needed, &neededOffset);
    // The block is an 11-byte header followed by one 16-byte compact read made of four 32-bit
    // fields.
    ASSERT_EQ(block.size(), 11u + 16u);
    // The first header field holds the payload length, 16.
    EXPECT_EQ(LoadU32(&block[0]), 16u);
    // The compact read's fields follow the header: kind at 11, offset at 15, size at 19 and
    // destination at 23.
    EXPECT_EQ(LoadU32(&block[11]), 0x7001u);
    EXPECT_EQ(LoadU32(&block[15]), 0x6000u);
    EXPECT_EQ(LoadU32(&block[19]), 8u);
    EXPECT_EQ(LoadU32(&block[23]), 0x1234u);
    EXPECT_TRUE(needed);
    // The needed offset is the last byte read: 0x6000 + 8 - 1 = 0x6007.
    EXPECT_EQ(neededOffset, 0x6007u);
    // The 16-bit sum over the payload bytes sits at header offset 8.
    EXPECT_EQ(wire::LoadU16(&block[8]), wire::BlockSum(&block[11], 16));
    // Asked again before it arrives: met (registered), removed, nothing to wait for.
    EXPECT_TRUE(Optimise(AreaBuilder().Read(0x6000, 8).bytes, 0, &needed).empty());
    // A request that is fully met reports that nothing needs to be waited for.
    EXPECT_FALSE(needed);
}

// A read aimed at either of these two destinations is removed outright, whether or not its bytes
// are known.
TEST_F(OptimiserTest, ReadsWithTheNeverSendDestinationsAreDropped)
{
    // The destination is streamed into the failure message so a failure shows which value broke.
    for (uint32_t destination : {0x7FFFFFFFu, 0x80000001u})
        EXPECT_TRUE(Optimise(AreaBuilder().Read(0x6100, 4, destination).bytes, 0).empty()) << destination;
}

// An offset with bit 23 set (0x800000) is not rewritten on the wire; the compact read keeps
// 0x810000.
TEST_F(OptimiserTest, Bit23ReadGoesOutWithItsOriginalOffset)
{
    const auto recs = Records(Optimise(AreaBuilder().Read(0x810000, 4).bytes, 0));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, 0x7001u);
    EXPECT_EQ(recs[0].offset, 0x810000u);
}

// A plain read inside an extended area is replaced by a 4-byte read at the area's base, and it is
// dropped once the store marks that area present.
TEST_F(OptimiserTest, ExtendedAreaReadAsksForTheAreaBase)
{
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    AreaBuilder b;
    // The record is built by hand as kind 1, offset 0x140010, size 8 and destination 0, followed
    // by the 8 data bytes.
    b.Raw(1).Raw(0x140010).Raw(8).Raw(0);
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    auto recs = Records(Optimise(b.bytes, 0));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, 1u);
    // The offset is rounded down from 0x140010 to 0x140000.
    EXPECT_EQ(recs[0].offset, 0x140000u);
    EXPECT_EQ(recs[0].size, 4u);
    // The outgoing record carries the first four of the record's data bytes.
    EXPECT_EQ(recs[0].data, (Bytes{1, 2, 3, 4}));
    store->ext[1].present = 1;
    // With ext[1] marked present, the same read is no longer sent.
    EXPECT_TRUE(Optimise(b.bytes, 0).empty());
}

// Each 64-bit read parks its destination in the optimiser's destination table and sends the table
// index in the compact read's destination field.
TEST_F(OptimiserTest, SixtyFourBitReadsKeepTheirOwnDestinations)
{
    const Bytes records = AreaBuilder().Read64(0x6000, 4, 0x1111222233334444ull).Read64(0x6100, 4, 0x5555666677778888ull).bytes;
    const auto recs = Records(Optimise(records, 0));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, 0x7001u);
    // Asking for the same two offsets again finds them registered, so the block is empty.
    const Bytes block = Optimise(records, 0);  // the same offsets again are met: both entries freed
    EXPECT_TRUE(block.empty());
    const auto again = Records(Optimise(AreaBuilder().Read64(0x6200, 4, 1).Read64(0x6300, 4, 2).bytes, 0));
    ASSERT_EQ(again.size(), 2u);
    // Two new offsets give two compact reads, each with a nonzero size.
    EXPECT_NE(again[0].size, 0u);
    // Byte 23 of the block is the first compact read's destination field: 11 header bytes plus 12
    // bytes of kind, offset and size.
    const uint32_t i0 = LoadU32(Optimise(AreaBuilder().Read64(0x6400, 4, 0xAA).bytes, 0).data() + 23);
    // TakeDestination turns that index back into the 64-bit value 0xAA.
    EXPECT_EQ(TakeDestination(engine->optimiser.destinations, i0), 0xAAu);
    // The first two reads' indices hold their destinations until an answer takes them.
    const uint32_t first = 1;
    EXPECT_EQ(engine->optimiser.destinations.entries[first], 0x1111222233334444ull);
    EXPECT_EQ(engine->optimiser.destinations.entries[first + 1], 0x5555666677778888ull);
}

// When every table index is taken, StoreDestination overwrites the entry at next by force and logs
// a warning; next wraps from the last index back to 1, and reset empties the table.
TEST_F(OptimiserTest, DestinationTableOverflowReusesByForce)
{
    DestinationTable& t = engine->optimiser.destinations;
    // Filling indices 1 through kDestinationLast with nonzero values leaves no free entry.
    for (uint32_t i = 1; i <= kDestinationLast; ++i)
        t.entries[i] = i;
    t.next = 5;
    lines.clear();
    // With no free entry, the value is forced into index 5, which is where next points.
    EXPECT_EQ(StoreDestination(t, store->log, 77), 5u);
    EXPECT_TRUE(Logged("###### WARNING: 64-bit Data Requests Overflow!"));
    // After the forced reuse, next moves on by one.
    EXPECT_EQ(t.next, 6u);
    t.next = kDestinationLast;
    t.entries[kDestinationLast] = 0;
    // A free entry at the last index is used, and next wraps to 1 rather than going past
    // kDestinationLast.
    EXPECT_EQ(StoreDestination(t, store->log, 1), kDestinationLast);
    EXPECT_EQ(t.next, 1u);
    t.reset = true;
    // With reset set, the value lands at index 1, and entries[2], which held 2, now reads 0, so
    // the other entries were cleared.
    EXPECT_EQ(StoreDestination(t, store->log, 9), 1u);
    EXPECT_EQ(t.entries[2], 0u);
}

// A nonzero application id puts exactly one 0xABAC tag record at the front, and the other records
// keep their order behind it.
TEST_F(OptimiserTest, OneApplicationTagPerBlock)
{
    const Bytes records = AreaBuilder().Write(0x5000, {1}).Read(0x6000, 4).Write(0x5001, {2, 3}).bytes;
    // The second argument, 4321, is the application id.
    const auto recs = Records(Optimise(records, 4321));
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, 0xABACu);
    EXPECT_EQ(recs[0].offset, 4321u);
    // The tag carries the id in its offset field and has no data.
    EXPECT_EQ(recs[0].size, 0u);
    EXPECT_EQ(recs[1].kind, 2u);
    EXPECT_EQ(recs[1].data, (Bytes{1}));
    // The read stays between the two writes, so input order is preserved.
    EXPECT_EQ(recs[2].kind, 0x7001u);
    EXPECT_EQ(recs[3].kind, 2u);
    EXPECT_EQ(recs[3].data, (Bytes{2, 3}));
    // Without an application id there is no tag (the read is registered by now, so it is met).
    const auto plain = Records(Optimise(records, 0));
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].kind, 2u);
    EXPECT_EQ(plain[1].kind, 2u);
}

// One row is a deny list, one write, and the pieces of that write that must survive the cut.
struct DenyCaseRow {
    // The comma-separated offset,size pairs passed to DenyParse; offsets are hexadecimal.
    const char* deny;
    uint32_t offset;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, size) that remain
};

// Runs the cut test once for each DenyCaseRow listed below.
class DenyOptimiserTest : public OptimiserTest, public ::testing::WithParamInterface<DenyCaseRow> {};

// A write overlapping a deny range leaves only its allowed pieces, each carrying the original
// bytes for its offsets, and the special record after the write still goes out last.
TEST_P(DenyOptimiserTest, CutsTheWriteAndKeepsWhatFollows)
{
    const DenyCaseRow& row = GetParam();
    // The deny ranges are registered with program index 0.
    DenyParse(engine->deny, row.deny, 0);
    store->log.config.logDeny = true;
    const Bytes data = Seq(row.size, 0x10);
    const Bytes records = AreaBuilder().Write(row.offset, data).Special(9, {0xA1, 0xA2}).bytes;
    const auto recs = Records(Optimise(records, 0));
    ASSERT_EQ(recs.size(), row.writes.size() + 1);
    for (size_t i = 0; i < row.writes.size(); ++i) {
        EXPECT_EQ(recs[i].kind, 2u);
        EXPECT_EQ(recs[i].offset, row.writes[i].first);
        ASSERT_EQ(recs[i].size, row.writes[i].second);
        // Each piece's data is the slice of the original write that starts at the piece's own
        // offset.
        EXPECT_EQ(recs[i].data, Bytes(data.begin() + (row.writes[i].first - row.offset),
                                      data.begin() + (row.writes[i].first - row.offset + row.writes[i].second)));
    }
    EXPECT_EQ(recs.back().kind, 0xABACu);
    // The special record's two data bytes pass through unchanged.
    EXPECT_EQ(recs.back().data, (Bytes{0xA1, 0xA2}));
}

// In the third row, "3110,4" against a write at 0x310C of 12 bytes keeps 0x310C-0x310F and
// 0x3114-0x3117; in the fifth, a write at 0x3000 of 16 bytes touches no denied byte and passes
// whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenyOptimiserTest,
    ::testing::Values(DenyCaseRow{"3110,8", 0x3110, 8, {}},
                      DenyCaseRow{"3110,8", 0x3108, 16, {{0x3108, 8}}},
                      DenyCaseRow{"3110,4", 0x310C, 12, {{0x310C, 4}, {0x3114, 4}}},
                      DenyCaseRow{"3110,4", 0x3110, 12, {{0x3114, 8}}},
                      DenyCaseRow{"3110,4", 0x3000, 16, {{0x3000, 16}}},
                      DenyCaseRow{"3110,1,3100,4", 0x3100, 0x20, {{0x3104, 0x1C}}},
                      DenyCaseRow{"3101,1", 0x3100, 0x200, {{0x3100, 1}, {0x3102, 0x1FE}}}));

// The log line names the inclusive range that was denied: 0x3110 + 4 - 1 = 0x3113.
TEST_F(OptimiserTest, DeniedWriteLogLine)
{
    DenyParse(engine->deny, "3110,4", 0);
    store->log.config.logDeny = true;
    lines.clear();
    Optimise(AreaBuilder().Write(0x310C, Bytes(12, 1)).bytes, 0);
    EXPECT_TRUE(Logged("### Denied write to 3110-3113"));
}

// With the write fully denied and the read already met, nothing remains but the tag for id 55, and
// even the tag is not sent.
TEST_F(OptimiserTest, WholeDeniedWriteWithKnownReadsSendsNothing)
{
    DenyParse(engine->deny, "3110,8", 0);
    Arrive(0x0238, {1, 2, 3, 4});
    EXPECT_TRUE(Optimise(AreaBuilder().Read(0x0238, 4).Write(0x3110, Bytes(8, 1)).bytes, 55).empty());
}

// A deny bound to program index 3 applies only when the application id equals the PID that
// programPid reports for index 3 (4000).
TEST_F(OptimiserTest, ProgramDenyAppliesOnlyToThatProgramsProcess)
{
    // Only index 3 maps to a PID; every other index reports 0.
    engine->seams.programPid = [](void*, int index) { return index == 3 ? 4000u : 0u; };
    DenyParse(engine->deny, "3110,8", 3);
    const Bytes records = AreaBuilder().Write(0x3110, Bytes(8, 1)).bytes;
    EXPECT_EQ(Records(Optimise(records, 4001)).size(), 2u);  // tag + write
    // For PID 4000 the whole write is denied, and a tag left on its own is not sent.
    EXPECT_TRUE(Optimise(records, 4000).empty());
    // Application id 0 sends the write without a tag.
    EXPECT_EQ(Records(Optimise(records, 0)).size(), 1u);
    store->log.config.logDeny = true;
    lines.clear();
    Optimise(AreaBuilder().Write(0x3100, Bytes(0x20, 1)).bytes, 4000);
    // The log line names the program index and the PID, and the denied range 0x3110-0x3117 inside
    // the 32-byte write.
    EXPECT_TRUE(Logged("### Denied write[App 3=PID 4000] to 3110-3117"));
}

// Forty 3-byte writes, each with its middle byte denied, each split into two 1-byte pieces; a
// small output room must end the block cleanly.
TEST_F(OptimiserTest, ManySplitWritesStayInsideTheBuffer)
{
    std::string deny;
    AreaBuilder b;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t at = 0x5000 + i * 0x10;
        char range[32];
        // The first range has no leading comma; the rest are joined by commas.
        std::snprintf(range, sizeof range, "%s%X,1", i ? "," : "", at + 1);  // the middle byte of each write
        deny += range;
        b.Write(at, {1, 2, 3});
    }
    DenyParse(engine->deny, deny, 0);
    // All forty ranges were parsed.
    ASSERT_EQ(engine->deny.count, 40u);
    // Exactly the spare the buffer has: the block must end early rather than overrun.
    const Bytes block = Optimise(b.bytes, 99, nullptr, nullptr, kBufferSpare);
    const auto recs = Records(block);
    // Even with minimal room, the tag and at least some whole writes fit.
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].kind, 0xABACu);
    EXPECT_EQ(recs.size() % 2, 1u);  // whole writes only: tag + pairs
    for (size_t i = 1; i < recs.size(); ++i)
        EXPECT_EQ(recs[i].size, 1u);
    // With the room ProcessRequest gives, every write is split.
    const Bytes roomy = Optimise(b.bytes, 99, nullptr, nullptr, OptimiserGrowthBound(b.bytes.size()) + kBufferSpare);
    // The expected count is 1 tag + 40 writes × 2 pieces = 81.
    EXPECT_EQ(Records(roomy).size(), 81u);
}

// Optimise copies writes into the store even when noLocalCopy is set; the write at 0xA000 is not
// copied.
TEST_F(OptimiserTest, EarlyLocalCopyIgnoresNoLocalCopy)
{
    store->settings.noLocalCopy = true;
    Optimise(AreaBuilder().Write(0x5000, {7}).Write(0xA000, {7}).Write(0x04E1, {7}).bytes, 0);
    EXPECT_EQ(store->Data[0x5000], 7);
    EXPECT_EQ(store->Data[0x04E1], 7);
    EXPECT_EQ(store->Data[0xA000], 0);
}

// The Lua write intercept stops a write only for an identified application (nonzero id).
TEST_F(OptimiserTest, InterceptedWriteOfAnIdentifiedApplicationIsNotSent)
{
    // Only offset 0x5000 is intercepted.
    engine->seams.luaWriteIntercept = [](void*, uint32_t offset, uint32_t) { return offset == 0x5000; };
    // With id 12, the intercepted write is the only record, and the tag is not sent alone.
    EXPECT_TRUE(Optimise(AreaBuilder().Write(0x5000, {7}).bytes, 12).empty());
    // With id 0, the same write still goes out.
    EXPECT_EQ(Records(Optimise(AreaBuilder().Write(0x5000, {7}).bytes, 0)).size(), 1u);
}

// A malformed record after a valid write stops the walk at that record, and the block keeps only
// the valid write.
TEST_F(OptimiserTest, MalformedRecordEndsTheBlockKeepingWhatCameBefore)
{
    struct Case {
        Bytes tail;
    } cases[] = {
        {AreaBuilder().Raw(1).Raw(0x6000).Raw(100).Raw(0).bytes},    // read longer than the block
        {AreaBuilder().Raw(2).Raw(0x6000).Raw(0xFFFFFFFF).bytes},    // write longer than the block
        {AreaBuilder().Raw(0xABAC).Raw(0).Raw(50).Raw(0).bytes},     // special longer than the block
        {AreaBuilder().Raw(7).Raw(0).Raw(0).Raw(0).bytes},           // unknown kind
        {AreaBuilder().Raw(4).Raw(0x6000).Raw(0).Raw(0).bytes},      // 64-bit read cut short
    };
    for (const Case& c : cases) {
        // Each case begins with the same good 1-byte write at 0x5000.
        Bytes records = AreaBuilder().Write(0x5000, {1}).bytes;
        records.insert(records.end(), c.tail.begin(), c.tail.end());
        const auto recs = Records(Optimise(records, 0));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].offset, 0x5000u);
    }
}

// The read count at a read's last byte is lowered by one at most once per second of elapsed time.
TEST_F(OptimiserTest, TimingDownTickComesOncePerSecond)
{
    // The count is stored at the read's last byte: 0x6000 + 4 - 1 = 0x6003.
    store->ReadCount[0x6003] = 2;
    const Bytes records = AreaBuilder().Read(0x6000, 4).bytes;
    now += 1000;
    Optimise(records, 0);
    EXPECT_EQ(store->ReadCount[0x6003], 1);
    now += 10;
    Optimise(records, 0);
    // Only 10 ms after the last tick, so the count stays at 1.
    EXPECT_EQ(store->ReadCount[0x6003], 1);
    now += 1000;
    Optimise(records, 0);
    // Another full second has passed, so the count falls to 0.
    EXPECT_EQ(store->ReadCount[0x6003], 0);
}

}  // namespace
}  // namespace kovenet::client::test
