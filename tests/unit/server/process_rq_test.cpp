// Request processing: block cutting, reads, writes, identification, special requests, client numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/server/core_fixture.h"
#include "wire/le.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;
using testing::SeenBlock;
using Bytes = std::vector<uint8_t>;

// ProcessRqTest adds two helpers to the shared core fixture so that tests can feed whole
// identification blocks, and several blocks joined into one byte stream, through Send.
class ProcessRqTest : public CoreFixture {
protected:
    // Identify builds one complete block, header included, that holds a single identification
    // record with the given name, capability byte and version.
    Bytes Identify(const std::string& name, uint8_t capability, uint16_t version)
    {
        return Block([&](wire::BlockWriter& w) { w.AppendIdentification(name, capability, version); });
    }
    // a is taken by value so the caller's block stays unchanged; the result is a followed by b,
    // which lets one Send carry several blocks or a block followed by trailing bytes.
    Bytes Concat(Bytes a, const Bytes& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// A 16-byte read must register exactly one record, and the next block assembled for the client
// must carry all 16 simulator bytes; checking the last byte is 16 shows the copy was not cut
// short.
TEST_F(ProcessRqTest, ReadCreatesOneRecordAndTheNextBlockCarriesIt)
{
    const int c = Client();
    sim.Set(0x0238, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    Read(c, 0x0238, 16);
    ASSERT_EQ(Records(c).records.size(), 1u);
    const SeenBlock b = Next(c);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].offset, 0x0238u);
    EXPECT_EQ(b.records[0].bytes.size(), 16u);
    EXPECT_EQ(b.records[0].bytes[15], 16);
}

// A client waits inside an application's request for the answer to a read, so the platform
// serves it before the next frame; a write alone asks for nothing.
TEST_F(ProcessRqTest, ReadLeavesTheClientWaitingUntilItsNextAssembly)
{
    const int c = Client();
    const int other = Client();
    // A write on its own must not set readsWaiting.
    Write(c, 0x4000, {1, 2, 3, 4});
    EXPECT_FALSE(core.clients[static_cast<size_t>(c)].readsWaiting);
    // Only the read sets the flag, and only for the client that sent it, as the check on other
    // shows.
    Read(c, 0x4000, 4);
    EXPECT_TRUE(core.clients[static_cast<size_t>(c)].readsWaiting);
    EXPECT_FALSE(core.clients[static_cast<size_t>(other)].readsWaiting);
    // Assembling the next block for c is what clears the flag again.
    Next(c);
    EXPECT_FALSE(core.clients[static_cast<size_t>(c)].readsWaiting);
}

// With MaximumBlock at 1024, a 5000-byte compact read is registered as three records of 2021, 2021
// and 958 bytes (2021 + 2021 + 958 = 5000), and the third starts 4042 bytes past the read's
// offset.
TEST_F(ProcessRqTest, LongReadIsRegisteredInChunks)
{
    settings.Set("Config", "MaximumBlock", "1024");
    // SetUp runs again so that the changed setting is loaded into a fresh core; it has to come
    // before Client(), or the client would belong to the old core.
    SetUp();
    const int c = Client();
    Read(c, 0x4000, 5000, wire::kTypeCompactRead);
    const auto& r = Records(c).records;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].size, 2021u);
    EXPECT_EQ(r[1].size, 2021u);
    EXPECT_EQ(r[2].size, 958u);
    EXPECT_EQ(r[2].offset, 0x4000u + 4042);
}

// A 16-byte read at 0x1FF8 runs past 0x2000, the end of the 8 KB area, so it becomes two records;
// the test checks only that their sizes still add up to 16.
TEST_F(ProcessRqTest, ReadAcrossTheGlobalAreaEndSplitsAtIt)
{
    const int c = Client();
    Read(c, 0x1FF8, 16);
    const auto& r = Records(c).records;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].size + r[1].size, 16u);
}

// At 0x4000, a length of 0xFFFFFFF0 makes offset plus length overflow 32 bits, so no record at all
// may be made for it.
TEST_F(ProcessRqTest, HugeCompactReadIsRefusedWithoutHangingOrExhaustingMemory)
{
    const int c = Client();
    Read(c, 0x4000, 0xFFFFFFF0u, wire::kTypeCompactRead);
    EXPECT_TRUE(Records(c).records.empty());
    Read(c, 0x1000, 0x00100000u, wire::kTypeCompactRead);  // bounded by what Cordix maps
    // A 1 MB read that is accepted still may not take a client's record bytes above
    // kMaxRecordBytesPerClient.
    EXPECT_LE(Records(c).bytes, kMaxRecordBytesPerClient);
}

TEST_F(ProcessRqTest, WriteIsAppliedNotEchoedToItsWriterButSentToOthers)
{
    const int a = Client();
    const int b = Client();
    Read(a, 0x4000, 4);
    Read(b, 0x4000, 4);
    // Both clients empty their first blocks here, so the blocks that follow hold only changes made
    // after this point.
    Next(a);
    Next(b);
    // The write reaches the simulator once, and its last byte lands at 0x4003.
    Write(a, 0x4000, {9, 8, 7, 6});
    ASSERT_EQ(sim.writes.size(), 1u);
    EXPECT_EQ(sim.writes[0].first, 0x4000u);
    EXPECT_EQ(*sim.At(0x4003), 6);
    // The writer's own next block carries nothing back, while the other reader gets one record
    // holding exactly the written bytes.
    EXPECT_TRUE(Next(a).records.empty());
    const SeenBlock other = Next(b);
    ASSERT_EQ(other.records.size(), 1u);
    EXPECT_EQ(other.records[0].bytes, (Bytes{9, 8, 7, 6}));
}

// Unlike the write at 0x4000 above, a write at 0x3000 comes back to the writer as a record in its
// next block.
TEST_F(ProcessRqTest, LowWritesAreEchoedSoTheWriterSeesWhatTheSimulatorMadeOfThem)
{
    const int a = Client();
    Read(a, 0x3000, 4);
    Next(a);
    Write(a, 0x3000, {1, 2, 3, 4});
    EXPECT_EQ(Next(a).records.size(), 1u);
}

TEST_F(ProcessRqTest, WritesGoToTheGlobalAreaWithoutTranslation)
{
    // With TranslateFS2000 set to No, writes are stored straight into the simulator's global area
    // at their own offsets.
    settings.Set("User", "TranslateFS2000", "No");
    SetUp();
    const int a = Client();
    Write(a, 0x0BC0, {5, 5});
    EXPECT_EQ(sim.global[0x0BC0], 5);
    // 0x1FFF + 2 ends at 0x2001, past the area end, so the whole write is dropped and the write
    // count stays at 1.
    Write(a, 0x1FFF, {1, 2});  // would run past the 8 KB area: skipped
    EXPECT_EQ(sim.writes.size(), 1u);
}

TEST_F(ProcessRqTest, ButtonWritesGoToCordixWithTheClientNumber)
{
    const int a = Client();
    // Identifying first gives the client number 1, which the button entry then carries.
    Send(a, Identify("PC1", 0, 0x7159));
    // An 8-byte write at 0x8000 becomes exactly one button entry with the values checked below,
    // and no ordinary simulator write.
    Write(a, 0x8000, {0, 0, 0, 0, 1, 2, 3, 4});
    ASSERT_EQ(sim.buttons.size(), 1u);
    EXPECT_EQ(sim.buttons[0].first, 1);
    EXPECT_EQ(sim.buttons[0].second, 2u);
    EXPECT_TRUE(sim.writes.empty());
    // Once the simulator reports version 300, a write at 0x8000 adds no further button entry.
    sim.version = 300;
    Write(a, 0x8000, {0, 0, 0, 0});
    EXPECT_EQ(sim.buttons.size(), 1u);
}

TEST_F(ProcessRqTest, ClientCopyJobWritesNeverReachCordix)
{
    const int a = Client();
    // The payload is two NUL-terminated strings, the second one a path.
    const std::vector<uint8_t> job = {'a', 0, '\\', '\\', 'h', '\\', 'b', 0};
    // Writes that start at 0x1000000, 0x1000010 and 0x10000FF are kept from the simulator
    // entirely, so none of them shows up in cordixWriteAsks.
    for (uint32_t offset : {0x1000000u, 0x1000010u, 0x10000FFu}) Write(a, offset, job);
    EXPECT_TRUE(sim.cordixWriteAsks.empty());
    // Just outside the range is Cordix's as before.
    Write(a, 0x1000100, job);
    // Writes starting at 0x1000100, just past that range, and at 0xFFFFFC, just before it, still
    // go to the simulator in the order sent.
    Write(a, 0xFFFFFC, {1, 2, 3, 4});
    EXPECT_EQ(sim.cordixWriteAsks, (std::vector<uint32_t>{0x1000100u, 0xFFFFFCu}));
}

TEST_F(ProcessRqTest, IdentificationIsLoggedAndNumbered)
{
    const int a = Client();
    // The version word 0x7159 is logged as "7.159", and capability 0x04 is logged with GPSout=Y;
    // the first name seen gets client number 1, and the version becomes the lowest reported.
    Send(a, Identify("PC2", 0x04, 0x7159));
    EXPECT_TRUE(log.Contains("Connected to computer \"PC2\" running Kovelon version 7.159"));
    EXPECT_TRUE(log.Contains("Client capabilities: 04 (GPSout=Y)"));
    EXPECT_EQ(core.clients[static_cast<size_t>(a)].clientNumber, 1);
    EXPECT_EQ(Records(a).capability, 0x04);
    EXPECT_EQ(sim.lowestVersion, 0x7159);
    // The name goes into the settings once its client has stayed a while.
    KeepClientNames(core, sim.now + kClientNameKeepMs - 1);
    EXPECT_FALSE(settings.Has("ClientNames", "1"));
    KeepClientNames(core, sim.now + kClientNameKeepMs);
    EXPECT_EQ(settings.At("ClientNames", "1"), "PC2");
}

TEST_F(ProcessRqTest, OldClientsHaveNoCapabilityByte)
{
    const int a = Client();
    // A client at version 0x6400 counts as old, so its capability byte is ignored: it is recorded
    // as 0 and no capabilities line is logged.
    Send(a, Identify("OLD", 0x04, 0x6400));
    EXPECT_EQ(Records(a).capability, 0);
    EXPECT_FALSE(log.Contains("Client capabilities"));
}

TEST_F(ProcessRqTest, ClientNumbersIgnoreCaseAndSurviveRestarts)
{
    const int a = Client();
    const int b = Client();
    Send(a, Identify("PC1", 0, 0x7159));
    // Names are matched without regard to case, so "pc1" gets the number already given to "PC1".
    Send(b, Identify("pc1", 0, 0x7159));
    EXPECT_EQ(core.clients[static_cast<size_t>(b)].clientNumber, 1);

    // The next run: its core reads ClientNames once.
    settings.Set("ClientNames", "1", "");
    settings.Set("ClientNames", "2", "OTHER");
    settings.Set("ClientNames", "3", "PC9");
    // The second core is built by hand and shares the fixture's config, simulator, log and
    // settings, so it starts like a new run that reads ClientNames again.
    ServerCore next;
    next.config = core.config;
    next.sim = &sim;
    next.log = &log;
    next.settings = &settings;
    // OccupySlot only claims a table slot, so the identification is passed straight to ProcessRq
    // rather than through the fixture's Send.
    const int c = OccupySlot(next);
    const Bytes pc9 = Identify("pc9", 0, 0x7159);
    ProcessRq(next, pc9.data(), pc9.size(), c);
    // "pc9" matches the stored "PC9" in spite of case, so it keeps number 3 across the restart.
    EXPECT_EQ(next.clients[static_cast<size_t>(c)].clientNumber, 3);
    const int d = OccupySlot(next);
    const Bytes id = Identify("NEW", 0, 0x7159);
    ProcessRq(next, id.data(), id.size(), d);
    // "NEW" takes number 1, whose stored name is empty, rather than a number after the ones in
    // use.
    EXPECT_EQ(next.clients[static_cast<size_t>(d)].clientNumber, 1);
}

TEST_F(ProcessRqTest, ThirtyThirdNameGetsNoNumber)
{
    // Every number from 1 to kMaxClientNumbers already has a name, so no number is left for a new
    // one.
    for (int i = 1; i <= kMaxClientNumbers; ++i) settings.Set("ClientNames", std::to_string(i).c_str(), "N" + std::to_string(i));
    const int a = Client();
    Send(a, Identify("EXTRA", 0, 0x7159));
    // A name that finds no free number gets client number 0.
    EXPECT_EQ(core.clients[static_cast<size_t>(a)].clientNumber, 0);
    // A button write from a client numbered 0 produces no button entry.
    Write(a, 0x8000, {0, 0, 0, 0});
    EXPECT_TRUE(sim.buttons.empty());
}

TEST_F(ProcessRqTest, NamesCannotBreakTheSettingsFile)
{
    const int a = Client();
    // The name holds CR LF and a section line, as if it were trying to add lines to the settings
    // file.
    Send(a, Identify("X\r\n[User]\r\nRun1=evil.exe", 0, 0x7159));
    KeepClientNames(core, sim.now + kClientNameKeepMs);
    ASSERT_TRUE(settings.Has("ClientNames", "1"));
    const std::string stored = settings.At("ClientNames", "1");
    // The stored name may hold neither LF nor CR, so it stays a single value line.
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(stored.find('\r'), std::string::npos);
}

TEST_F(ProcessRqTest, LowestVersionIsReportedAndNoVersionMakesItZero)
{
    Send(Client(), Identify("A", 0, 0x7159));
    Send(Client(), Identify("B", 0, 0x7000));
    // The lowest of 0x7159 and 0x7000 is reported.
    EXPECT_EQ(sim.lowestVersion, 0x7000);
    const int c = Client();
    // An identification record without the version bytes.
    Bytes old = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 3, 0, 0, 0, 'O', 'L', 'D'};
    // The header is rebuilt over the 11-byte-shorter payload so that the block passes the check
    // and its record is read.
    wire::MakeBlockHeader(old.data(), static_cast<uint32_t>(old.size() - 11), 0, 0);
    Send(c, old);
    // A client without a version drives the lowest version down to 0.
    EXPECT_EQ(sim.lowestVersion, 0);
    Send(Client(), Identify("D", 0, 0x7159));
    // Later clients with a version do not raise it from 0 again.
    EXPECT_EQ(sim.lowestVersion, 0);
}

TEST_F(ProcessRqTest, SpecialRequestRunsOnlyWithItsComplement)
{
    const int a = Client();
    auto special = [&](uint32_t word) {
        Bytes b = Block([&](wire::BlockWriter& w) { w.AppendSpecialRequest(5, nullptr, 0); });
        // The word 4 bytes into the record, just after the 11-byte header, is overwritten with the
        // test's value.
        wire::StoreU32(b.data() + 11 + 4, word);
        // The header is rebuilt after the edit so that the changed block is not refused on its
        // check.
        wire::MakeBlockHeader(b.data(), static_cast<uint32_t>(b.size() - 11), 0, 0);
        Send(a, b);
    };
    // In 0xFFFA0005 the upper half 0xFFFA is the 16-bit complement of the lower half 0x0005, so
    // action 5 runs; in 0xFFFA0006 the complement of 6 would be 0xFFF9, so nothing runs.
    special(0xFFFA0005);
    special(0xFFFA0006);
    ASSERT_EQ(sim.actions.size(), 1u);
    EXPECT_EQ(sim.actions[0], 5);
}

TEST_F(ProcessRqTest, TwoBlocksInOneReadAndOneBlockOverTwoReads)
{
    const int a = Client();
    const Bytes one = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 4); });
    const Bytes two = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x5000, 4); });
    // Two whole blocks in one Send are cut apart and both are processed.
    Send(a, Concat(one, two));
    EXPECT_EQ(Records(a).records.size(), 2u);

    const Bytes three = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x6000, 4); });
    // The first 10 bytes fall short of the 11-byte header, so nothing is registered and the bytes
    // are kept.
    Send(a, Bytes(three.begin(), three.begin() + 10));
    EXPECT_EQ(Records(a).records.size(), 2u);
    // 400 ms is within the 500 ms a partial block is kept, so the rest completes the block and its
    // read is registered.
    sim.now += 400;
    Send(a, Bytes(three.begin() + 10, three.end()));
    EXPECT_EQ(Records(a).records.size(), 3u);
}

TEST_F(ProcessRqTest, PartialBlockOlderThan500MsIsDropped)
{
    const int a = Client();
    const Bytes blk = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 4); });
    // 20 bytes hold the header but not the whole block.
    Send(a, Bytes(blk.begin(), blk.begin() + 20));
    // After 600 ms the kept part is too old, so the rest that arrives now cannot complete it and
    // nothing is registered.
    sim.now += 600;
    Send(a, Bytes(blk.begin() + 20, blk.end()));
    EXPECT_TRUE(Records(a).records.empty());
    // The tail that came late is itself dropped in time; a block after that is taken again.
    sim.now += 600;
    Send(a, blk);
    EXPECT_EQ(Records(a).records.size(), 1u);
}

TEST_F(ProcessRqTest, SumFailureDiscardsThatBlockAndEverythingAfterIt)
{
    const int a = Client();
    const Bytes good = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 4); });
    Bytes bad = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x5000, 4); });
    // Flipping one bit in byte 8 makes the block fail its check.
    bad[8] ^= 1;
    const Bytes after = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x6000, 4); });
    // Only the good block's read stands; the bad block and the one after it in the same stream are
    // all discarded, and they count as a single failure.
    Send(a, Concat(Concat(good, bad), after));
    ASSERT_EQ(Records(a).records.size(), 1u);
    EXPECT_EQ(Records(a).records[0].offset, 0x4000u);
    EXPECT_EQ(core.sumFails, 1u);
    EXPECT_TRUE(log.Contains("**** ERROR! Sumcheck or length fails on received socket"));

    // A header of 11 zero bytes is refused as well and counted as a second failure.
    Bytes empty(11, 0);
    Send(a, empty);
    EXPECT_EQ(core.sumFails, 2u);
}

TEST_F(ProcessRqTest, IgnoreSumcheckTakesBadSums)
{
    // With IgnoreSumcheck set to Yes, the same one-bit damage is accepted and the read is
    // registered.
    settings.Set("User", "IgnoreSumcheck", "Yes");
    SetUp();
    const int a = Client();
    Bytes bad = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x5000, 4); });
    bad[8] ^= 1;
    Send(a, bad);
    EXPECT_EQ(Records(a).records.size(), 1u);
}

TEST_F(ProcessRqTest, OverlongRecordIsCountedAndNothingPastItIsRead)
{
    const int a = Client();
    Bytes b = Block([](wire::BlockWriter& w) {
        w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 4);
        const uint8_t data[4] = {1, 2, 3, 4};
        w.AppendWrite(0x5000, data, 4);
    });
    // Byte 11 + 16 + 8 skips the header and the 16-byte compact read, and lands on the write
    // record's length field, which is then set to 5.
    wire::StoreU32(b.data() + 11 + 16 + 8, 5);  // the write claims one byte more than it holds
    wire::MakeBlockHeader(b.data(), static_cast<uint32_t>(b.size() - 11), 0, 0);
    const Bytes after = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x6000, 4); });
    Send(a, Concat(b, after));
    // The overlong record counts as a failure, nothing in it is written, and the block after it is
    // not read, so only the earlier read remains.
    EXPECT_EQ(core.sumFails, 1u);
    EXPECT_TRUE(sim.writes.empty());
    ASSERT_EQ(Records(a).records.size(), 1u);  // the read before it stands
}

TEST_F(ProcessRqTest, UnknownRecordEndsTheRead)
{
    const int a = Client();
    Bytes b = Block([](wire::BlockWriter& w) {
        const uint8_t data[4] = {1, 2, 3, 4};
        // This record type is not handled here, so reading stops at it.
        w.AppendExtraData(wire::kExtraTypeSerial, data, 4);
        w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 4);
    });
    const Bytes after = Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x6000, 4); });
    // Neither the read that follows it in the same block nor the next whole block registers
    // anything, and the stop is not counted as a check failure.
    Send(a, Concat(b, after));
    EXPECT_TRUE(Records(a).records.empty());
    EXPECT_EQ(core.sumFails, 0u);
}

TEST_F(ProcessRqTest, AnnouncingReadsTurnOnEncodingAndCompactHeaders)
{
    const int a = Client();
    sim.Set(0x4000, Bytes(64, 0));
    Read(a, 0x4000, 64, wire::kTypeCompactRead);
    SeenBlock b = Next(a);
    ASSERT_EQ(b.records.size(), 1u);
    // A plain compact read gives a record with neither encoding nor compact headers.
    EXPECT_FALSE(b.records[0].encoded);
    EXPECT_FALSE(b.records[0].compact);

    // A read of the encoding type also sets the client's capability to kCapabilityEncoding, so its
    // records come back encoded.
    Read(a, 0x5000, 64, wire::kTypeCompactReadEncoding);
    EXPECT_EQ(Records(a).capability, wire::kCapabilityEncoding);
    b = Next(a);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_TRUE(b.records[0].encoded);
    EXPECT_FALSE(b.records[0].compact);

    // A read of the headers type turns on compact record headers in the next block.
    Read(a, 0x6000, 64, wire::kTypeCompactReadHeaders);
    b = Next(a);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_TRUE(b.records[0].compact);
}

TEST_F(ProcessRqTest, ReleasedSlotIsReusedClean)
{
    const int a = Client();
    Read(a, 0x4000, 4);
    // Releasing the slot frees each of its records, so the allocated and freed counts match again.
    ReleaseSlot(core, a);
    EXPECT_EQ(core.recordCounts.allocated, core.recordCounts.freed);
    const int b = Client();
    // The next client takes the same slot, with no records and its block counter back at 0.
    EXPECT_EQ(b, a);
    EXPECT_TRUE(Records(b).records.empty());
    EXPECT_EQ(Records(b).blockCounter, 0u);
}

TEST_F(ProcessRqTest, TableHoldsTwoHundredFiftySixClients)
{
    // Slots are handed out in index order from 0 up to kMaxClients - 1, and one more request
    // returns -1.
    for (int i = 0; i < kMaxClients; ++i) ASSERT_EQ(OccupySlot(core), i);
    EXPECT_EQ(OccupySlot(core), -1);
}

}  // namespace
}  // namespace kovenet::server
