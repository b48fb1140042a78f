// Offset store: received data, serving reads, applying writes, extended areas and need tracking.
#include "client/core/offset_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine_fixture.h"
#include "wire/le.h"
#include "wire/rle.h"

namespace kovenet::client::test {
namespace {

using wire::LoadU16;
using wire::StoreU16;

class StoreTest : public EngineTest {
protected:
    OffsetStore& S() { return *store; }
    // Pre-filled with fill (0xEE by default) so a test can tell bytes the store left untouched.
    Bytes Serve(uint32_t offset, uint32_t size, bool withinView = true, uint8_t fill = 0xEE)
    {
        Bytes data(size, fill);
        StoreServeRead(S(), offset, data.data(), size, withinView, 0);
        return data;
    }
    // Four zero bytes follow the record because a record is followed by a DWORD. The size passed
    // still counts only the record's own bytes.
    void Write(uint32_t offset, Bytes data, bool withinView = true, bool connected = true)
    {
        const uint32_t size = static_cast<uint32_t>(data.size());
        data.resize(data.size() + 4, 0);  // the DWORD after a record
        StoreApplyWrite(S(), offset, data.data(), size, withinView, connected, 0);
    }
};

TEST_F(StoreTest, ReceivedDataBecomesKnownAndIsServed)
{
    Arrive(0x0238, {1, 2, 3, 4});
    EXPECT_TRUE(StoreKnown(S(), 0x0238));
    EXPECT_TRUE(StoreKnown(S(), 0x023B));
    EXPECT_FALSE(StoreKnown(S(), 0x023C));
    EXPECT_EQ(Serve(0x0238, 4), (Bytes{1, 2, 3, 4}));
}

// 40 bytes are run-length encoded and expanded on arrival, so exactly 0x5000 to 0x5027 become
// known.
TEST_F(StoreTest, CompressedRecordExpandsIntoData)
{
    Bytes plain(40, 0x11);
    plain[39] = 0x22;
    Bytes enc(plain.size() + wire::kRleOutputSlack);
    enc.resize(wire::RleEncodeBytes(plain.data(), plain.size(), enc.data()));
    ASSERT_GT(enc.size(), 0u);
    ProcessRead(S(), true, true, 0x5000, static_cast<uint32_t>(enc.size()), enc.data(), 0);
    EXPECT_EQ(Serve(0x5000, 40), plain);
    EXPECT_TRUE(StoreKnown(S(), 0x5027));
    EXPECT_FALSE(StoreKnown(S(), 0x5028));
}

// The run expands to 256 bytes, but from 0xFFFF0 only 16 fit. Expansion stops at the store's last
// byte, 0xFFFFF, which is stored and marked known.
TEST_F(StoreTest, CompressedRecordNearTheTopStopsAtTheEndOfTheStore)
{
    const Bytes run = {wire::kRleEscape, 0x55, 0xFF};  // 256 bytes
    ProcessRead(S(), true, true, 0xFFFF0, 3, run.data(), 0);
    EXPECT_EQ(S().Data[0xFFFFF], 0x55);
    EXPECT_TRUE(StoreKnown(S(), 0xFFFFF));
}

// Four bytes at 0xFFFFE would reach 0x100001, so the range is refused whole, not truncated; four
// bytes at 0xFFFFC end exactly on the last byte and are accepted.
TEST_F(StoreTest, RangesPastTheMirroredSpaceAreNeitherStoredNorServed)
{
    const Bytes four = {9, 9, 9, 9};
    ProcessRead(S(), true, false, 0xFFFFE, 4, four.data(), 0);
    EXPECT_FALSE(StoreKnown(S(), 0xFFFFE));
    EXPECT_EQ(Serve(0xFFFFE, 4), Bytes(4, 0xEE));
    Arrive(0xFFFFC, four);
    EXPECT_EQ(Serve(0xFFFFC, 4), four);
}

// Examples of the mapping: 0x810000 becomes 0x10000 and 0x8F1234 becomes 0xF1234, while 0x800000
// is returned unchanged.
TEST_F(StoreTest, Bit23FormIsServedFromTheMirror)
{
    Arrive(0x10000, {7, 8});
    EXPECT_EQ(Serve(0x810000, 2), (Bytes{7, 8}));
    EXPECT_EQ(StoreOffset(0x810000), 0x10000u);
    EXPECT_EQ(StoreOffset(0x800000), 0x800000u);  // bit 23 alone is not the mirror form
    EXPECT_EQ(StoreOffset(0x8F1234), 0xF1234u);
}

TEST_F(StoreTest, ReadBeyondTheViewLimitIsLeftAlone)
{
    Arrive(0x0238, {1, 2, 3, 4});
    EXPECT_EQ(Serve(0x0238, 4, false), Bytes(4, 0xEE));
}

// A write is applied only when its whole range is accepted. For example, 0x0534 with 3 bytes ends
// at 0x0536 and is taken; with 4 it reaches 0x0537 and nothing is written. Likewise 0x4000 is
// taken and 0x3FFF is not.
TEST_F(StoreTest, LocalWriteRanges)
{
    struct Case {
        uint32_t offset;
        uint32_t size;
        bool applied;
    } cases[] = {
        {0x04E0, 4, true},  {0x0534, 3, true},   {0x0534, 4, false}, {0x04DF, 2, false}, {0x3FFF, 2, false},
        {0x4000, 2, true},  {0xFFFFC, 4, true},  {0xFFFFE, 4, false}, {0x1000, 4, false},
    };
    for (const Case& c : cases) {
        S().Data.fill(0);
        Write(c.offset, Bytes(c.size, 0x5A));
        // InStore guards the index before Data is read.
        const bool changed = InStore(c.offset, 1) && S().Data[c.offset] == 0x5A;
        EXPECT_EQ(changed, c.applied) << std::hex << c.offset << "/" << c.size;
    }
}

// The write covers 0xCC00 to 0xCC2F. 0xCC10, 0xCC17 and 0xCC24 keep their values while 0xCC00 and
// 0xCC20 take the new bytes.
TEST_F(StoreTest, ProtectedValuesSurviveALocalWrite)
{
    S().Data[0xCC10] = 0x77;
    Write(0xCC00, Bytes(0x30, 0x5A));
    EXPECT_EQ(S().Data[0xCC10], 0x77);
    EXPECT_EQ(S().Data[0xCC17], 0x00);
    EXPECT_EQ(S().Data[0xCC00], 0x5A);
    EXPECT_EQ(S().Data[0xCC20], 0x5A);
    EXPECT_EQ(S().Data[0xCC24], 0x00);
}

// Either the noLocalCopy setting or a write outside the view limit alone keeps the write out of
// Data.
TEST_F(StoreTest, NoLocalCopyAndViewLimitStopTheLocalCopy)
{
    S().settings.noLocalCopy = true;
    Write(0xA000, {1, 2});
    EXPECT_EQ(S().Data[0xA000], 0);
    S().settings.noLocalCopy = false;
    Write(0xA000, {1, 2}, false);
    EXPECT_EQ(S().Data[0xA000], 0);
}

// While disconnected, written bytes go to PendingData with mask 0xFF. 0x5003, one past the three
// bytes, keeps mask 0.
TEST_F(StoreTest, WritesWhileDisconnectedArePending)
{
    Write(0x5000, {1, 2, 3}, true, false);
    EXPECT_TRUE(S().pendingWrites);
    EXPECT_EQ(S().PendingData[0x5002], 3);
    EXPECT_EQ(S().PendingMask[0x5000], 0xFF);
    EXPECT_EQ(S().PendingMask[0x5003], 0);
}

// Entries at 0x3210 are 4 bytes apart with a word at the start and a flag at byte 3. Entries 3 and
// 9 hold 0x0241 and get flag 1; entry 5 holds 0x0242 and stays 0.
TEST_F(StoreTest, HotKeyWriteMarksMatchingEntries)
{
    StoreU16(&S().Data[0x3210 + 4 * 3], 0x0241);
    StoreU16(&S().Data[0x3210 + 4 * 9], 0x0241);
    StoreU16(&S().Data[0x3210 + 4 * 5], 0x0242);
    Bytes data(6);
    wire::StoreU32(data.data(), 1070);
    StoreU16(&data[4], 0x0241 | 0x0800);  // bit 11 is ignored
    Write(0x3110, data);
    EXPECT_EQ(S().Data[0x3213 + 4 * 3], 1);
    EXPECT_EQ(S().Data[0x3213 + 4 * 9], 1);
    EXPECT_EQ(S().Data[0x3213 + 4 * 5], 0);
}

// 0xDCBA is captured even without allowShutdown, 0xABCD only with it, and 0x1234 never. A capture
// records the code and the current tick.
TEST_F(StoreTest, ShutdownCapture)
{
    struct Case {
        uint16_t word;
        bool allow;
        bool requested;
    } cases[] = {{0xDCBA, false, true}, {0xABCD, false, false}, {0xABCD, true, true}, {0x1234, true, false}};
    for (const Case& c : cases) {
        S().shutdown = {};
        S().settings.allowShutdown = c.allow;
        Bytes data(2);
        StoreU16(data.data(), c.word);
        Write(0x3320, data);
        EXPECT_EQ(S().shutdown.requested, c.requested) << std::hex << c.word;
        if (c.requested) {
            EXPECT_EQ(S().shutdown.code, c.word);
            EXPECT_EQ(S().shutdown.time, now);
        }
    }
    S().shutdown.lastOtherCode = 0x55;
    Write(0x3320, {0, 0});
    EXPECT_EQ(S().shutdown.lastOtherCode, 0);
}

// Only exact offsets set a flag: 0x0FF1 leaves flags 0 and 2 at zero, while 0xCC04 sets flag 1.
TEST_F(StoreTest, WriteFlagsAreNotedOnlyAtTheirExactOffsets)
{
    StoreNoteWrite(S(), 0x0FF1);
    StoreNoteWrite(S(), 0xCC04);
    EXPECT_EQ(S().writeFlags[0], 0);
    EXPECT_EQ(S().writeFlags[1], 1);
    EXPECT_EQ(S().writeFlags[2], 0);
}

// The first arrival sets keySendPos (0x35 gives 5); a later 0x37 leaves it unchanged.
TEST_F(StoreTest, KeySendPositionIsRememberedOnce)
{
    Arrive(0x330F, {0x35});
    EXPECT_EQ(S().keySendPos, 5);
    Arrive(0x330F, {0x37});
    EXPECT_EQ(S().keySendPos, 5);
}

// Reset clears Known, ReadCount, extended-area presence and the word at 0x04DC, but Data at 0x0238
// still holds the arrived 1.
TEST_F(StoreTest, ResetForgetsWhatArrivedButKeepsData)
{
    Arrive(0x0238, {1, 2, 3, 4});
    S().ReadCount[0x300] = 2;
    const Bytes ext(8, 0x42);
    ProcessRead(S(), true, false, 0x240000, 8, ext.data(), 0);
    Arrive(0x04DC, {9, 9});
    StoreReset(S());
    EXPECT_FALSE(StoreKnown(S(), 0x0238));
    EXPECT_EQ(S().ReadCount[0x300], 0);
    EXPECT_EQ(S().ext[2].present.load(), 0);
    EXPECT_EQ(LoadU16(&S().Data[0x04DC]), 0);
    EXPECT_EQ(S().Data[0x0238], 1);
}

// Of the four records, {1,2,3,4} and the empty one are not stored, while {1,2,3,0xFF} and the
// 5-byte record are. The loop leaves the 5-byte block present for the serve that follows.
TEST_F(StoreTest, ExtendedBlockRecords)
{
    struct Case {
        Bytes data;
        bool stored;
    } cases[] = {{{1, 2, 3, 4}, false}, {{1, 2, 3, 0xFF}, true}, {{1, 2, 3, 4, 5}, true}, {{}, false}};
    for (const Case& c : cases) {
        for (ExtArea& a : S().ext)
            a.present = 0;
        ProcessRead(S(), true, false, 0x240000, static_cast<uint32_t>(c.data.size()), c.data.data(), 0);
        EXPECT_EQ(S().ext[2].present.load() != 0, c.stored) << c.data.size();
    }
    // Block access: the block, then zeros.
    EXPECT_EQ(Serve(0x240000, 8), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    // A longer block replaces it; a shorter one reuses it.
    const Bytes longer = Seq(100);
    ProcessRead(S(), true, false, 0x240000, 100, longer.data(), 0);
    EXPECT_EQ(Serve(0x240000, 100), longer);
    const Bytes shorter = {9, 9, 9, 9, 9, 9};
    ProcessRead(S(), true, false, 0x240000, 6, shorter.data(), 0);
    EXPECT_EQ(Serve(0x240000, 8), (Bytes{9, 9, 9, 9, 9, 9, 0, 0}));
}

TEST_F(StoreTest, ExtendedAreasStayUnderTheirCapWhateverTheServerSends)
{
    // Growing blocks in every area: one block per area, never above the cap.
    const Bytes big(kExtAreaMax, 0x33);
    // Lengths grow 8, 25, 76, 229 and so on by length * 3 + 1 until they pass the cap, then one
    // block of exactly kExtAreaMax arrives.
    for (uint32_t h = 0; h < 8; ++h) {  // 8-15 with form 4 are the bit-23 form: store offsets
        for (uint32_t length = 8; length <= kExtAreaMax; length = length * 3 + 1)
            ProcessRead(S(), true, false, h << 20 | 0x40000, length, big.data(), 0);
        ProcessRead(S(), true, false, h << 20 | 0x40000, kExtAreaMax, big.data(), 0);
        EXPECT_LE(S().ext[h].capacity, kExtAreaMax) << h;
    }
    // An encoded record that would expand past the cap (3 bytes become 256) is refused whole,
    // once logged, and what the area held is still served.
    Bytes runs;
    // Each triple expands to 256 bytes, and kExtAreaMax / 256 + 2 triples expand past the cap.
    // Sent twice, the record is refused both times but logged once.
    for (uint32_t i = 0; i < kExtAreaMax / 256 + 2; ++i)
        runs.insert(runs.end(), {0xAA, 0x44, 0xFF});
    lines.clear();
    ProcessRead(S(), true, true, 0x240000, static_cast<uint32_t>(runs.size()), runs.data(), 0);
    ProcessRead(S(), true, true, 0x240000, static_cast<uint32_t>(runs.size()), runs.data(), 0);
    EXPECT_LE(S().ext[2].capacity, kExtAreaMax);
    EXPECT_EQ(Serve(0x240000, 4), Bytes(4, 0x33));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Extended area 2 data refused: more than 126976 bytes"), 1);
    // One that fits is taken.
    runs.resize(3 * 4);
    ProcessRead(S(), true, true, 0x240000, static_cast<uint32_t>(runs.size()), runs.data(), 0);
    EXPECT_EQ(Serve(0x240000, 4), Bytes(4, 0x44));
}

TEST_F(StoreTest, ExtendedReadWithoutABlockLeavesTheDataArea)
{
    EXPECT_EQ(Serve(0x340000, 4), Bytes(4, 0xEE));
    EXPECT_EQ(Serve(0x310000, 4), Bytes(4, 0xEE));
}

// A keyed table of 12-byte entries: length, flag, key, three values.
Bytes Table(const std::vector<std::array<int16_t, 4>>& rows)
{
    Bytes b;
    for (const auto& r : rows) {
        const int16_t words[6] = {12, 0, r[0], r[1], r[2], r[3]};
        for (int16_t w : words) {
            b.push_back(static_cast<uint8_t>(w));
            b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(w) >> 8));
        }
    }
    return b;
}

// The i-th little-endian 16-bit word of b, read as signed.
int16_t Word(const Bytes& b, size_t i)
{
    return static_cast<int16_t>(LoadU16(&b[2 * i]));
}

TEST_F(StoreTest, KeyedSearchPicksTheEntryOfEachArea)
{
    const Bytes table = Table({{100, 1, 1, 1}, {200, 2, 2, 2}, {300, 3, 3, 3}});
    struct Case {
        uint32_t area;
        uint16_t key;
        int16_t expectKey;  // 0: no entry
    } cases[] = {
        {1, 150, 200}, {1, 200, 200}, {1, 999, 300}, {2, 999, 100}, {4, 150, 200},
        {4, 999, 0},   {5, 100, 100}, {6, 301, 0},   {3, 999, 300}, {7, 100, 0},
    };
    for (const Case& c : cases) {
        const uint32_t base = c.area << 20;
        // The block goes to base | 0x40000; the lookup is then served from base | key.
        ProcessRead(S(), true, false, base | 0x40000, static_cast<uint32_t>(table.size()), table.data(), 0);
        const Bytes got = Serve(base | c.key, 12);
        if (c.expectKey == 0) {
            EXPECT_EQ(Word(got, 0), 12) << c.area << "/" << c.key;
            EXPECT_EQ(LoadU16(&got[2]), 0xFFFF);
            EXPECT_EQ(Word(got, 2), 0);
        } else {
            EXPECT_EQ(Word(got, 2), c.expectKey) << c.area << "/" << c.key;
        }
    }
}

// Key 150 lies halfway between 100 and 200. The values interpolate to 15 (between 10 and 20), 0
// (between -100 and 100) and 3.5 (between 0 and 7), which rounds to 4.
TEST_F(StoreTest, AreaThreeInterpolatesBetweenEntries)
{
    const Bytes table = Table({{100, 10, -100, 0}, {200, 20, 100, 7}});
    ProcessRead(S(), true, false, 0x340000, static_cast<uint32_t>(table.size()), table.data(), 0);
    const Bytes got = Serve(0x300000 | 150, 12);
    EXPECT_EQ(Word(got, 2), 150);
    EXPECT_EQ(Word(got, 3), 15);
    EXPECT_EQ(Word(got, 4), 0);
    EXPECT_EQ(Word(got, 5), 4);  // trunc(3.5 + 0.5)
    // A short data area takes the entry but is not interpolated.
    const Bytes shortRead = Serve(0x300000 | 150, 8);
    EXPECT_EQ(Word(shortRead, 2), 200);
}

// Each table ends the search with the no-entry flag word 0xFFFF, even a zero entry length that
// would otherwise never advance.
TEST_F(StoreTest, KeyedSearchSurvivesHostileTables)
{
    struct Case {
        Bytes block;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}},               // entry length 0 would never advance
        {{0xFF, 0xFF, 0, 0, 1, 0, 0, 0}},         // entry length beyond the block
        {{12, 0, 0xFF, 0xFF, 1, 0, 1, 1, 1, 1, 1, 1}},  // first entry flags the table empty
    };
    for (const Case& c : cases) {
        ProcessRead(S(), true, false, 0x140000, static_cast<uint32_t>(c.block.size()), c.block.data(), 0);
        const Bytes got = Serve(0x100001, 12);
        EXPECT_EQ(LoadU16(&got[2]), 0xFFFF);
    }
}

// With waitForNewData set, the first scan registers the read's last byte, 0x6007, with count 2. A
// met read counts down only on the tick, and an arrival clears the count.
TEST_F(StoreTest, NeedRegistrationAndTimingDown)
{
    S().settings.waitForNewData = 500;
    EXPECT_FALSE(StoreReadMet(S(), 0x6000, 8));
    NeedScan first = StoreNeedScan(S(), 0x6000, 8, false);
    EXPECT_TRUE(first.needed);
    EXPECT_EQ(first.neededOffset, 0x6007u);
    EXPECT_EQ(S().ReadCount[0x6007], 2);
    // The same read again is met (its last byte is registered) and counts down on the tick.
    EXPECT_TRUE(StoreReadMet(S(), 0x6000, 8));
    StoreNoteMetRead(S(), 0x6000, 8, true);
    EXPECT_EQ(S().ReadCount[0x6007], 1);
    StoreNoteMetRead(S(), 0x6000, 8, false);
    EXPECT_EQ(S().ReadCount[0x6007], 1);
    // Data arriving clears the counter.
    Arrive(0x6000, Bytes(8, 1));
    EXPECT_EQ(S().ReadCount[0x6007], 0);
    EXPECT_TRUE(StoreReadMet(S(), 0x6000, 8));
}

TEST_F(StoreTest, ReadIsMetOnlyWhenEveryByteIsKnown)
{
    Arrive(0x7000, Bytes(40, 1));
    for (uint32_t size : {1u, 3u, 4u, 7u, 8u, 13u, 20u, 40u}) {
        EXPECT_TRUE(StoreReadMet(S(), 0x7000, size)) << size;
        // A hole is punched at each position in turn; a read is met only when every one of its
        // bytes is known.
        for (uint32_t hole = 0; hole < size; ++hole) {
            S().Known[0x7000 + hole] = 0;
            EXPECT_FALSE(StoreReadMet(S(), 0x7000, size)) << size << "/" << hole;
            S().Known[0x7000 + hole] = 0xFF;
        }
    }
    // Two bytes from 0xFFFFF cross the end of the store.
    EXPECT_FALSE(StoreReadMet(S(), 0xFFFFF, 2));
}

// 0x6004 to 0x6007 are known, so the needed offset is the last unknown byte, 0x6003. A second scan
// with the tick counts it down from 2 to 1.
TEST_F(StoreTest, NeedScanSkipsKnownBytesAndRespectsWaitForNewData)
{
    Arrive(0x6004, Bytes(4, 1));
    NeedScan n = StoreNeedScan(S(), 0x6000, 8, false);
    EXPECT_EQ(n.neededOffset, 0x6003u);
    // A registered byte with the tick: counted down, nothing new needed.
    n = StoreNeedScan(S(), 0x6000, 8, true);
    EXPECT_FALSE(n.needed);
    EXPECT_EQ(S().ReadCount[0x6003], 1);
    // With waitForNewData at zero, the scan neither needs nor registers anything.
    S().settings.waitForNewData = 0;
    EXPECT_FALSE(StoreNeedScan(S(), 0x7000, 4, false).needed);
    EXPECT_EQ(S().ReadCount[0x7003], 0);
}

TEST_F(StoreTest, SimEventsAndMonitorHooks)
{
    struct Seen {
        std::vector<int> events;
        std::vector<std::pair<int, uint32_t>> monitors;
    } seen;
    S().hooks.ctx = &seen;
    S().hooks.tickMs = nullptr;
    S().hooks.luaSimEventsRegistered = [](void*) { return true; };
    S().hooks.luaSimEvent = [](void* ctx, int event) { static_cast<Seen*>(ctx)->events.push_back(event); };
    S().hooks.monitor = [](void* ctx, int type, uint32_t offset, const uint8_t*, uint32_t, uint32_t) {
        static_cast<Seen*>(ctx)->monitors.emplace_back(type, offset);
    };
    // The repeated arrival of the same value raises no second sim event. The three arrivals, one
    // serve and one write give five monitor calls: indices 0 to 2 received, 3 read, 4 written.
    Arrive(0x32FC, {1, 0});
    Arrive(0x32FC, {1, 0});
    Arrive(0x3F02, {2, 0});
    EXPECT_EQ(seen.events, (std::vector<int>{4, 2}));
    Serve(0x32FC, 2);
    Write(0x5000, {1});
    ASSERT_EQ(seen.monitors.size(), 5u);
    EXPECT_EQ(seen.monitors[0], std::make_pair(int{kMonitorReceived}, 0x32FCu));
    EXPECT_EQ(seen.monitors[3], std::make_pair(int{kMonitorReadByApp}, 0x32FCu));
    EXPECT_EQ(seen.monitors[4], std::make_pair(int{kMonitorWrittenByApp}, 0x5000u));
}

TEST_F(StoreTest, TextEventsAreMaskedAndNotRepeated)
{
    struct Seen {
        std::vector<uint32_t> masks;
    } seen;
    S().hooks.ctx = &seen;
    S().hooks.tickMs = nullptr;
    S().hooks.luaTextEvent = [](void* ctx, uint32_t mask, const uint8_t*, uint32_t) {
        static_cast<Seen*>(ctx)->masks.push_back(mask);
    };
    // The header has 1 at byte 0, the type at 4 and the length at 0x10, with the text at 0x14.
    Bytes text(0x20, 0);
    wire::StoreU32(&text[0], 1);        // 0xB000
    wire::StoreU32(&text[4], 0x300);    // type
    wire::StoreU32(&text[0x10], 4);     // length
    std::memcpy(&text[0x14], "Menu", 4);
    Arrive(0xB000, text);
    // An identical text arriving again raises no event.
    Arrive(0xB000, text);
    ASSERT_EQ(seen.masks.size(), 1u);
    EXPECT_EQ(seen.masks[0], 4u);
    // A hostile length stays inside the store.
    wire::StoreU32(&text[0x10], 0xFFFFFFF0);
    Arrive(0xB000, text);
    EXPECT_EQ(seen.masks.size(), 2u);
}

TEST_F(StoreTest, ServerTextReachesTheLogPrintable)
{
    S().log.config.textMenu = true;
    Bytes text(0x20, 0);
    wire::StoreU32(&text[0], 1);
    wire::StoreU32(&text[4], 0x300);
    wire::StoreU32(&text[0x10], 8);
    std::memcpy(&text[0x14], "Go\r\n\x1b[2J", 8);
    Arrive(0xB000, text);
    // CR, LF and ESC each become a space: "Go\r\n\x1b[2J" is logged as "Go   [2J".
    EXPECT_TRUE(Logged("Go   [2J"));
}

TEST_F(StoreTest, EmptyTextIsPassedOnOnce)
{
    struct Seen {
        int events = 0;
    } seen;
    S().hooks.ctx = &seen;
    S().hooks.tickMs = nullptr;
    S().hooks.luaTextEvent = [](void* ctx, uint32_t, const uint8_t*, uint32_t) { ++static_cast<Seen*>(ctx)->events; };
    Bytes text(0x14, 0);
    wire::StoreU32(&text[0], 1);  // 0xB000; type 0, length 0: nothing to compare but the header
    // A header-only text with type 0 and length 0 is passed on once; its identical repeat is not.
    Arrive(0xB000, text);
    Arrive(0xB000, text);
    EXPECT_EQ(seen.events, 1);
}

}  // namespace
}  // namespace kovenet::client::test
