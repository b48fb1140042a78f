// Offset records and block assembly: merges, delta spans, the fit test, confirmation.
#include <gtest/gtest.h>

#include "server/offset_records.h"
#include "tests/unit/server/core_fixture.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;
using testing::SeenBlock;
using Bytes = std::vector<uint8_t>;

// Each test drives one client through the fixture: Read asks for a range, Next assembles and
// confirms one block and returns it decoded, and Next(c, false) treats that block as lost.
class Assembly : public CoreFixture {};

// Builds n bytes counting up from first and wrapping past 0xFF, so Seq(16, 0x80) is 0x80 through
// 0x8F and two ranges can be told apart.
Bytes Seq(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

TEST_F(Assembly, FirstBlockCarriesTheRangeThenNothingWhileUnchanged)
{
    const int c = Client();
    sim.Set(0x0560, Seq(16));
    Read(c, 0x0560, 16);
    const SeenBlock first = Next(c);
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0].offset, 0x0560u);
    EXPECT_EQ(first.records[0].bytes, Seq(16));
    // The first block goes out with a sequence of 0, and with time alone an unchanged range is
    // never sent again.
    EXPECT_EQ(first.header.ulTime, 0u);
    EXPECT_EQ(first.header.fUsed, 0u);
    EXPECT_TRUE(Next(c).records.empty());
    sim.now += 5000;
    EXPECT_TRUE(Next(c).records.empty());
}

TEST_F(Assembly, DeltaSpansSplitOnlyAtMoreThanSixteenEqualBytes)
{
    struct Case {
        std::vector<uint32_t> changed;
        std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset within record, length
    } cases[] = {
        {{2, 30}, {{2, 1}, {30, 1}}},  // 27 equal bytes between
        {{2, 10}, {{2, 9}}},
        {{2, 19}, {{2, 18}}},          // 16 equal bytes between: one span
        {{2, 20}, {{2, 1}, {20, 1}}},  // 17 equal bytes between: two
        {{0, 63}, {{0, 1}, {63, 1}}},
        {{60, 61, 62, 63}, {{60, 4}}},
    };
    for (const Case& k : cases) {
        // A fresh core and SetUp per case, with the slot freed at the end, keep one case's records
        // and counters out of the next.
        core = ServerCore();
        SetUp();
        const int c = Client();
        sim.Set(0x4000, Bytes(64, 0x11));
        Read(c, 0x4000, 64);
        Next(c);
        // The range starts as 64 bytes of 0x11 and the changed bytes become 0x99, so only the
        // listed offsets differ from what the client holds.
        for (uint32_t i : k.changed) *sim.At(0x4000 + i) = 0x99;
        const SeenBlock b = Next(c);
        ASSERT_EQ(b.records.size(), k.spans.size()) << k.changed[0] << "," << k.changed.back();
        for (size_t i = 0; i < k.spans.size(); ++i) {
            EXPECT_EQ(b.records[i].offset, 0x4000 + k.spans[i].first);
            ASSERT_EQ(b.records[i].bytes.size(), k.spans[i].second);
            for (size_t j = 0; j < k.spans[i].second; ++j)
                EXPECT_EQ(b.records[i].bytes[j], *sim.At(0x4000 + k.spans[i].first + static_cast<uint32_t>(j)));
        }
        ReleaseSlot(core, c);
    }
}

TEST_F(Assembly, SmallRecordsGoInFull)
{
    const int c = Client();
    Read(c, 0x3000, 4);
    // After a 4-byte range is first sent, a change to its last byte still sends all 4 bytes from
    // its start, not a 1-byte span.
    Next(c);
    *sim.At(0x3003) = 7;
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].offset, 0x3000u);
    EXPECT_EQ(b.records[0].bytes.size(), 4u);
}

TEST_F(Assembly, FitTestTakesFourRecordsOfTwoHundredBytes)
{
    settings.Set("Config", "MaximumBlock", "512");
    SetUp();
    const int c = Client();
    for (uint32_t i = 0; i < 10; ++i) {
        sim.Set(0x4000 + i * 0x400, Bytes(200, static_cast<uint8_t>(i + 1)));
        Read(c, 0x4000 + i * 0x400, 200);
    }
    const SeenBlock first = Next(c);
    ASSERT_EQ(first.records.size(), 4u);
    // With a 512 limit, each record costs a 16-byte header plus 200 bytes, so four make 4 × 216 =
    // 864 and a fifth would not fit.
    EXPECT_EQ(first.header.ulSize, 864u);
    EXPECT_TRUE(core.blockFull);
    const SeenBlock second = Next(c);
    ASSERT_FALSE(second.records.empty());
    EXPECT_EQ(second.records[0].offset, 0x4000u + 4 * 0x400);
    const SeenBlock third = Next(c);
    // The ten records split 4, 4 and 2; the third block ends with the tenth record, clears
    // blockFull and carries sequence 2.
    ASSERT_EQ(third.records.size(), 2u);
    EXPECT_EQ(third.records[1].offset, 0x4000u + 9 * 0x400);
    EXPECT_FALSE(core.blockFull);
    EXPECT_EQ(third.header.ulTime, 2u);
}

TEST_F(Assembly, FailedSendRepeatsSequenceAndChanges)
{
    const int c = Client();
    Read(c, 0x4000, 32);
    Next(c);
    *sim.At(0x4005) = 0x42;
    // The lost block is rebuilt with the same sequence and bytes, and only a confirmed block moves
    // blockCounter on by one.
    const SeenBlock lost = Next(c, false);
    ASSERT_EQ(lost.records.size(), 1u);
    const SeenBlock again = Next(c);
    EXPECT_EQ(again.header.ulTime, lost.header.ulTime);
    ASSERT_EQ(again.records.size(), 1u);
    EXPECT_EQ(again.records[0].offset, lost.records[0].offset);
    EXPECT_EQ(again.records[0].bytes, lost.records[0].bytes);
    EXPECT_TRUE(Next(c).records.empty());
    EXPECT_EQ(Records(c).blockCounter, lost.header.ulTime + 1);
}

TEST_F(Assembly, ReaskedRangeGoesInFullAfter1001Ms)
{
    const int c = Client();
    sim.Set(0x4000, Seq(32));
    Read(c, 0x4000, 32);
    Next(c);
    // A range inside an existing record adds no record; the record is sent in full only once more
    // than 1000 ms have passed.
    Read(c, 0x4008, 4);  // covered: marks the record due
    ASSERT_EQ(Records(c).records.size(), 1u);
    sim.now += 1000;
    EXPECT_TRUE(Next(c).records.empty());
    sim.now += 1;
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].offset, 0x4000u);
    EXPECT_EQ(b.records[0].bytes, Seq(32));
    EXPECT_TRUE(Next(c).records.empty());
}

TEST_F(Assembly, ReaskedRangeThatChangesGoesInFullAtOnce)
{
    const int c = Client();
    sim.Set(0x4000, Seq(32));
    Read(c, 0x4000, 32);
    Next(c);
    // Asking again while a byte changes sends the whole 32 bytes at once instead of a 1-byte span.
    Read(c, 0x4000, 32);
    *sim.At(0x4010) = 0;
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].bytes.size(), 32u);
}

TEST_F(Assembly, MergeRules)
{
    const int c = Client();
    Read(c, 0x4000, 16);
    Read(c, 0x4010, 16);  // just at its end: merged
    Read(c, 0x3FF8, 8);   // just before it: merged
    Read(c, 0x5000, 4);   // apart
    Read(c, 0x3000, 4);   // before everything: at the head
    auto& r = Records(c).records;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].offset, 0x3000u);
    EXPECT_EQ(r[1].offset, 0x3FF8u);
    // 0x3FF8 plus 40 reaches 0x4020, covering the 8-, 16- and 16-byte ranges; the live count from
    // allocated minus freed matches the three left in the list.
    EXPECT_EQ(r[1].size, 40u);
    EXPECT_EQ(r[2].offset, 0x5000u);
    EXPECT_EQ(core.recordCounts.allocated - core.recordCounts.freed, 3u);
}

TEST_F(Assembly, MergedRecordKeepsWhatTheClientHolds)
{
    const int c = Client();
    sim.Set(0x4000, Seq(16));
    Read(c, 0x4000, 16);
    Next(c);
    sim.Set(0x4010, Seq(16, 0x80));
    Read(c, 0x4010, 16);
    const SeenBlock b = Next(c);  // the merged record is due: sent in full once
    ASSERT_EQ(b.records.size(), 1u);
    // After the merge the client holds only the first half, so the joined record goes out as all
    // 32 bytes, once.
    EXPECT_EQ(b.records[0].bytes.size(), 32u);
    EXPECT_TRUE(Next(c).records.empty());
}

TEST_F(Assembly, MergeStopsAtTheChunkLimit)
{
    settings.Set("Config", "MaximumBlock", "512");  // chunk limit 997
    SetUp();
    const int c = Client();
    Read(c, 0x4000, 900);
    // 900 plus 200 is 1100, past the 997 limit, so the touching ranges stay two records.
    Read(c, 0x4000 + 900, 200);
    ASSERT_EQ(Records(c).records.size(), 2u);
}

TEST_F(Assembly, EncodingAndCompactHeadersFollowCapability)
{
    struct Case {
        uint8_t capability;
        bool encoded, compact;
        uint32_t payload;
    } cases[] = {
        {0, false, false, 16 + 64},
        {wire::kCapabilityEncoding, true, false, 16 + 3},
        {wire::kCapabilityCompact | wire::kCapabilityEncoding, true, true, 6 + 3},
        {wire::kCapabilityGpsOut, true, false, 16 + 3},
    };
    for (const Case& k : cases) {
        core = ServerCore();
        SetUp();
        const int c = Client(k.capability);
        // 64 zero bytes encode to 3 bytes, so an encoded record is 16 + 3 bytes and a compact one
        // 6 + 3, while the decoded bytes stay 64 zeros.
        sim.Set(0x4000, Bytes(64, 0));
        Read(c, 0x4000, 64);
        const SeenBlock b = Next(c);
        ASSERT_EQ(b.records.size(), 1u);
        EXPECT_EQ(b.records[0].encoded, k.encoded) << int(k.capability);
        EXPECT_EQ(b.records[0].compact, k.compact) << int(k.capability);
        EXPECT_EQ(b.records[0].bytes, Bytes(64, 0));
        EXPECT_EQ(b.header.ulSize, k.payload);
    }
}

TEST_F(Assembly, UnreadableRangeIsSentEmptyOnce)
{
    sim.cordix = false;  // without Cordix the address is the offset into the 8 KB area
    const int c = Client();
    // 0x1FF0 + 0x20 ends at 0x2010, past the 8 KB area, so the record goes out with no bytes and
    // is not sent again.
    Read(c, 0x1FF0, 0x20);
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_TRUE(b.records[0].bytes.empty());
    EXPECT_TRUE(Next(c).records.empty());
}

TEST_F(Assembly, NothingWithoutDataAreaOrWhenStopped)
{
    const int c = Client();
    Read(c, 0x4000, 4);
    // With the data area gone or the list stopped nothing is sent, and the record waiting since
    // the Read still goes out afterwards.
    sim.dataArea = false;
    EXPECT_TRUE(Next(c).records.empty());
    sim.dataArea = true;
    Records(c).stopped = true;
    EXPECT_TRUE(Next(c).records.empty());
    Records(c).stopped = false;
    EXPECT_EQ(Next(c).records.size(), 1u);
}

TEST_F(Assembly, RotatingStartReachesEveryRecordOfALongList)
{
    settings.Set("Config", "MaximumBlock", "512");
    SetUp();
    const int c = Client();
    for (uint32_t i = 0; i < 10; ++i) Read(c, 0x4000 + i * 0x400, 200);
    // The first three blocks carry the ten ranges as first sent, so each record is then known to
    // the client.
    for (int round = 0; round < 3; ++round) Next(c);
    // Only the last record changes, while the first ones keep changing too: it must still
    // reach the client within a few blocks.
    std::vector<bool> seen(10, false);
    for (int block = 0; block < 6; ++block) {
        // Every record's first byte changes before each block, so a block that always began at the
        // list head would carry only the first four records.
        for (uint32_t i = 0; i < 10; ++i) *sim.At(0x4000 + i * 0x400) = static_cast<uint8_t>(block + 1);
        for (const auto& r : Next(c).records) seen[(r.offset - 0x4000) / 0x400] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
}

TEST_F(Assembly, WeatherAreaIsFilledByCordixWhenAskedAndWhenItChanges)
{
    sim.weatherWindow = true;
    sim.weatherFill = {1, 2, 3, 4, 5, 6, 7, 8};
    const int c = Client();
    const int other = Client();
    Read(c, 0x210000, 0x400);
    ASSERT_EQ(Records(c).records.size(), 1u);
    // The weather range is kept at its own address with size 0, and the Read alone asks for area
    // 2.
    EXPECT_EQ(Records(c).records[0].address, 0x240000u);
    EXPECT_EQ(Records(c).records[0].size, 0u);
    EXPECT_EQ(sim.wantedAreas, std::vector<int>{2});

    SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].offset, 0x210000u);
    EXPECT_EQ(b.records[0].bytes, sim.weatherFill);
    EXPECT_TRUE(Next(c).records.empty());

    uint16_t word = 0x0201;  // area 2 changed
    // The area bit is cleared from the word itself and copied into every client's weatherChange,
    // which is cleared again once that client's block refills the area.
    CopyWeatherChange(core, word);
    EXPECT_EQ(word, 0x0001);
    EXPECT_EQ(Records(other).weatherChange, 0x0201);
    sim.weatherFill = {9, 9};
    b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].bytes, sim.weatherFill);
    EXPECT_EQ(Records(c).weatherChange & 0x0200, 0);
    EXPECT_TRUE(Next(c).records.empty());

    // With only bit 0x0001 set no area bit is copied, so the other client keeps its 0x0201.
    word = 0x0001;  // no area bit: nothing is copied
    CopyWeatherChange(core, word);
    EXPECT_EQ(Records(other).weatherChange, 0x0201);
}

TEST_F(Assembly, WeatherAreaWithoutCordixWindowGoesOutEmptyOnce)
{
    // Without the weather window the range is sent empty once and no area is asked for.
    const int c = Client();
    Read(c, 0x210000, 0x400);
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_TRUE(b.records[0].bytes.empty());
    EXPECT_TRUE(Next(c).records.empty());
    EXPECT_TRUE(sim.wantedAreas.empty());
}

TEST_F(Assembly, RecordsPerClientAreBounded)
{
    const int c = Client();
    AssemblyContext ctx = core.Assembly();
    // One-byte ranges 0x8000 apart never touch, so each adds a record until the limit is reached.
    for (uint32_t i = 0; i < kMaxRecordsPerClient; ++i)
        ASSERT_EQ(AddOffsetRecord(ctx, Records(c), 0x40000000 + i * 0x8000, i * 0x8000, 1), AddResult::Added);
    EXPECT_EQ(AddOffsetRecord(ctx, Records(c), 0x7FFFFFF0, 0x3FFFFFF0, 1), AddResult::Refused);
    // A range already covered still reports Covered when the list is full, since it needs no new
    // record.
    EXPECT_EQ(AddOffsetRecord(ctx, Records(c), 0x40000000, 0, 1), AddResult::Covered);
}

}  // namespace
}  // namespace kovenet::server
