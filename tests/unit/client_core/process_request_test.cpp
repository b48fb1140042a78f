// ProcessRequest: block building, hand-over, the bounded wait, refusals and the request area's life.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "wire/block.h"

namespace kovenet::client::test {
namespace {

using wire::LoadU32;

// No members of its own; the tests use the EngineTest helpers, such as RunLocal and the sent-block
// list.
class ProcessRequestTest : public EngineTest {};

// A local request yields one accepted block, stamped with its slot number, that ends with a read
// of the 19 status bytes at 0x330F.
TEST_F(ProcessRequestTest, BlockCarriesTheSlotHeaderAndEndsWithTheStatusRead)
{
    Bytes area = AreaBuilder().Write(0x5000, {1, 2}).End();
    store->log.config.debug = 0;
    store->log.config.level = 4;
    EXPECT_EQ(RunLocal(area), 1);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& b = sent[0].bytes;
    const wire::BlockCheck check = wire::CheckBlock(b.data(), b.size());
    EXPECT_EQ(check.status, wire::BlockStatus::Accepted);
    // Byte 10 of the block header holds the slot number.
    EXPECT_EQ(b[10], 1);  // slot number
    const auto recs = Records(b);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, 2u);
    // The status read is appended after the application's own records.
    EXPECT_EQ(recs[1].kind, 0x7001u);
    EXPECT_EQ(recs[1].offset, 0x330Fu);
    EXPECT_EQ(recs[1].size, 19u);
    // Once the request returns, no send buffer is still current.
    EXPECT_EQ(engine->buffers.current.load(), 0);
}

// Once the 19 status bytes are in the store, the status read is dropped and only the write is
// sent.
TEST_F(ProcessRequestTest, StatusReadDisappearsOnceItsBytesAreKnown)
{
    Arrive(0x330F, Bytes(19, 0));
    Bytes area = AreaBuilder().Write(0x5000, {1, 2}).End();
    RunLocal(area);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Records(sent[0].bytes).size(), 1u);
}

// A write to 0xCC10 is not applied to the local store but is still sent to the server unchanged.
TEST_F(ProcessRequestTest, ProtectedWriteStillGoesToTheServer)
{
    Bytes area = AreaBuilder().Write(0xCC10, Bytes(8, 0x5A)).End();
    RunLocal(area);
    EXPECT_EQ(store->Data[0xCC10], 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto recs = Records(sent[0].bytes);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, 2u);
    EXPECT_EQ(recs[0].offset, 0xCC10u);
    EXPECT_EQ(recs[0].data, Bytes(8, 0x5A));
}

// With no connection the block is dropped and logged as lost, yet the request still returns 1 and
// known reads are answered from the store.
TEST_F(ProcessRequestTest, NotConnectedLosesTheBlockAndAnswersFromTheStore)
{
    connection = 0;
    store->log.config.level = 4;
    Arrive(0x0238, {1, 2, 3, 4});
    Bytes area = AreaBuilder().Read(0x0238, 4).Read(0x6000, 2).End();
    EXPECT_EQ(RunLocal(area), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(Logged("ProcessRequest: Block not sent (lost)!!"));
    // The read's data begins 16 bytes into its record (after kind, offset, size and destination),
    // and it now holds the stored 1.
    EXPECT_EQ(area[16], 1);
    EXPECT_EQ(engine->buffers.current.load(), 0);
}

// The wait stops as soon as the needed byte arrives in the store, well before any timeout.
TEST_F(ProcessRequestTest, WaitEndsWhenTheNeededByteArrives)
{
    const uint32_t start = now;
    int sleepsUntilArrival = 30;
    // On the 30th sleep, both the status bytes and the requested bytes arrive.
    onSleep = [&] {
        if (--sleepsUntilArrival == 0) {  // the server's data block answers both reads
            Arrive(0x330F, Bytes(19, 0));
            Arrive(0x6000, {0x42, 0x43});
        }
    };
    Bytes area = AreaBuilder().Read(0x6000, 2).End();
    EXPECT_EQ(RunLocal(area), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(area[16], 0x42);
    EXPECT_EQ(area[17], 0x43);
    EXPECT_LT(now - start, 100u);
    // Local requests never call the pump; they only sleep.
    EXPECT_EQ(pumps, 0);  // local requests do not pump
}

// The wait also stops when the slot is marked answered by a header that matches its own.
TEST_F(ProcessRequestTest, WaitEndsWhenTheSlotIsAnswered)
{
    RequestSlot* answered = nullptr;
    onSleep = [&] {
        // On the 10th sleep, the slot's 11-byte block header is built and handed to
        // MarkSlotAnswered, which must accept it.
        if (answered && sleeps == 10) {
            uint8_t header[11];
            answered->Header(header);
            EXPECT_TRUE(MarkSlotAnswered(engine->slots, header));
        }
    };
    Bytes area = AreaBuilder().Read(0x6000, 2).End();
    RequestSlot* slot = AllocSlot(engine->slots);
    slot->view = area.data();
    slot->viewSize = area.size();
    answered = slot;
    const uint32_t start = now;
    // The last argument, true, makes this a local request, so it waits by sleeping.
    ProcessRequest(*engine, slot, 0, 0, true);
    EXPECT_LT(now - start, 100u);
}

// A needed read is waited for up to WaitForNewData (300 ms here); a request with nothing needed
// waits only ApplicationDelay (100 ms).
TEST_F(ProcessRequestTest, WaitTimesOutAfterWaitForNewData)
{
    store->settings.waitForNewData = 300;
    engine->settings.applicationDelay = 100;
    const uint32_t start = now;
    Bytes area = AreaBuilder().Read(0x6000, 2).End();
    RunLocal(area);
    EXPECT_GE(now - start, 300u);
    // The 20 ms margin allows for the sleep granularity of the wait loop.
    EXPECT_LT(now - start, 320u);
    // Without a needed read only ApplicationDelay is waited.
    const uint32_t second = now;
    Bytes write = AreaBuilder().Write(0x5000, {1}).End();
    RunLocal(write);
    EXPECT_GE(now - second, 100u);
    EXPECT_LT(now - second, 120u);
}

// When every read is met and the status bytes are known, no block is sent and nearly no time
// passes.
TEST_F(ProcessRequestTest, NoWaitWhenEverythingWasMet)
{
    Arrive(0x330F, Bytes(19, 0));
    Arrive(0x6000, {1, 2});
    const uint32_t start = now;
    Bytes area = AreaBuilder().Read(0x6000, 2).End();
    RunLocal(area);
    EXPECT_LE(now - start, 1u);  // the closing Sleep(ApplicationDelay = 0) only
    EXPECT_TRUE(sent.empty());
}

// On the full path, the write is cut around 0x3110-0x3113 into pieces at 0x310C and 0x3114, and
// the block still checks as accepted.
TEST_F(ProcessRequestTest, DenyRangeSplitsAWriteOnItsWayToTheServer)
{
    DenyParse(engine->deny, "3110,4", 0);
    Arrive(0x330F, Bytes(19, 0));
    const Bytes data = Seq(12, 0x21);
    Bytes area = AreaBuilder().Write(0x310C, data).End();
    EXPECT_EQ(RunLocal(area), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wire::CheckBlock(sent[0].bytes.data(), sent[0].bytes.size()).status, wire::BlockStatus::Accepted);
    const auto recs = Records(sent[0].bytes);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, 2u);
    EXPECT_EQ(recs[0].offset, 0x310Cu);
    EXPECT_EQ(recs[0].data, Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(recs[1].kind, 2u);
    EXPECT_EQ(recs[1].offset, 0x3114u);
    // The second piece carries the last four of the twelve bytes, the ones written at
    // 0x3114-0x3117.
    EXPECT_EQ(recs[1].data, Bytes(data.begin() + 8, data.end()));
}

// A write into the copy-job range starts a file copy locally and is removed from the block; other
// writes in the same request still go out.
TEST_F(ProcessRequestTest, CopyJobWritesStartHereAndNeverReachTheServer)
{
    // The seam is a captureless lambda, which can only reach a static or global, so the counter is
    // static and reset at the start of each run.
    static int started;
    started = 0;
    engine->seams.fileCopyStart = [](void*, const uint8_t*, uint32_t) { ++started; };
    Arrive(0x330F, Bytes(19, 0));
    const Bytes job = {'a', 0, '\\', '\\', 'h', '\\', 'b', 0};
    // First, last and in the middle of the range, around a write that must still go out.
    Bytes area =
        AreaBuilder().Write(0x1000000, job).Write(0x5000, {7, 8}).Write(0x10000FF, job).Write(0x1000010, job).End();
    EXPECT_EQ(RunLocal(area), 1);
    // Writes at 0x1000000, 0x10000FF and 0x1000010 each start one job.
    EXPECT_EQ(started, 3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wire::CheckBlock(sent[0].bytes.data(), sent[0].bytes.size()).status, wire::BlockStatus::Accepted);
    const auto recs = Records(sent[0].bytes);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].offset, 0x5000u);
    EXPECT_EQ(recs[0].data, Bytes({7, 8}));

    // A request of copy-job writes alone sends nothing at all.
    sent.clear();
    Bytes alone = AreaBuilder().Write(0x1000020, job).End();
    EXPECT_EQ(RunLocal(alone), 1);
    EXPECT_EQ(started, 4);
    // A request made only of copy-job writes sends no block, but still starts its job.
    EXPECT_TRUE(sent.empty());
}

// RequestBlockBytes uses 64-bit arithmetic, so block size plus overhead cannot wrap for a 32-bit
// record size.
TEST(RequestBlockBytes, CountsPastFourGigabytesInsteadOfWrapping)
{
    // Block (records + header + status read) and the optimiser's room, for every size: never less
    // than the records themselves, so a 32-bit program cannot be talked into a short buffer.
    for (uint32_t size : {0u, 20u, 0x10000u, 0xFFFFFFD2u, 0xFFFFFFFFu}) {
        const uint64_t bytes = RequestBlockBytes(size);
        // 0xFFFFFFD2 + 46 is exactly 0x100000000, the first size that would wrap to 0 in 32 bits.
        EXPECT_GE(bytes, uint64_t{size} + 46) << size;
        // Together with kBufferSpare, the size also covers the optimiser's growth bound for size +
        // 35.
        EXPECT_GE(bytes + kBufferSpare, uint64_t{size} + 46 + OptimiserGrowthBound(size + uint64_t{35})) << size;
    }
    EXPECT_GT(RequestBlockBytes(0xFFFFFFFFu), uint64_t{0xFFFFFFFFu});
}

TEST_F(ProcessRequestTest, MirroredReadIsAskedForAsWrittenAndServedFromTheStore)
{
    // 0x810000 names store offset 0x10000: the server is asked for 0x810000, the answer lands at
    // 0x10000 and the application gets it from there.
    Arrive(0x330F, Bytes(19, 0));
    // On the 5th sleep, the bytes arrive at the store offset 0x10000, not at the offset as
    // written.
    onSleep = [&] {
        if (sleeps == 5)
            Arrive(0x10000, {0x51, 0x52, 0x53, 0x54});
    };
    Bytes area = AreaBuilder().Read(0x810000, 4).End();
    EXPECT_EQ(RunLocal(area), 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto recs = Records(sent[0].bytes);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, 0x7001u);
    EXPECT_EQ(recs[0].offset, 0x810000u);
    EXPECT_EQ(LoadU32(&area[4]), 0x810000u);  // the application's record is left as written
    EXPECT_EQ(Bytes(area.begin() + 16, area.begin() + 20), (Bytes{0x51, 0x52, 0x53, 0x54}));
}

// A request from another process through fake atoms and mappings.
struct FakeMapping {
    // The bytes a mapped view exposes; the request records live here.
    Bytes area;
    // The name that atomName returns for atom 7.
    std::string name = "FsasmLib:IPC:4321";
    // Counts calls to openMapping.
    int opened = 0;
    // Counts calls to unmapView.
    int unmapped = 0;
    // Counts calls to closeMapping.
    int closed = 0;
    // Makes openMapping return null.
    bool failOpen = false;
    // Makes mapView return null.
    bool failView = false;
};

// Serves a request the way another process would send one: an atom whose name is looked up, a
// mapping opened under that name and a view mapped onto it, all backed by FakeMapping.
class MappedRequestTest : public ProcessRequestTest {
protected:
    void SetUp() override
    {
        ProcessRequestTest::SetUp();
        EngineSeams& k = engine->seams;
        // Only atom 7 has a name; any other atom fails the lookup.
        k.atomName = [](void* ctx, uint32_t atom, char* name, size_t size) {
            auto* t = static_cast<MappedRequestTest*>(ctx);
            if (atom != 7)
                return false;
            std::snprintf(name, size, "%s", t->mapping.name.c_str());
            return true;
        };
        // The FakeMapping itself is returned as the opaque mapping handle, unless failOpen is set.
        k.openMapping = [](void* ctx, const char*) -> void* {
            auto* t = static_cast<MappedRequestTest*>(ctx);
            ++t->mapping.opened;
            return t->mapping.failOpen ? nullptr : &t->mapping;
        };
        // Reports the area's size through the out parameter and returns its bytes, unless failView
        // is set.
        k.mapView = [](void* ctx, void*, size_t* size) -> uint8_t* {
            auto* t = static_cast<MappedRequestTest*>(ctx);
            if (t->mapping.failView)
                return nullptr;
            *size = t->mapping.area.size();
            return t->mapping.area.data();
        };
        k.unmapView = [](void* ctx, uint8_t*) { ++static_cast<MappedRequestTest*>(ctx)->mapping.unmapped; };
        k.closeMapping = [](void* ctx, void*) { ++static_cast<MappedRequestTest*>(ctx)->mapping.closed; };
        engine->processLookup.ctx = this;
        // Resolves a process only for id 4321 with low16 set, naming it "Gauges".
        engine->processLookup.find = [](void*, uint32_t id, bool low16, char* exe, size_t size) {
            if (!(low16 && id == 4321))
                return false;
            std::snprintf(exe, size, "%s", "Gauges");
            return true;
        };
    }

    // Allocates a fresh slot and runs a non-local request for the given atom and view offset;
    // returns ProcessRequest's result.
    int Run(uint32_t atom, uint32_t viewOffset = 0)
    {
        RequestSlot* slot = AllocSlot(engine->slots);
        EXPECT_NE(slot, nullptr);
        return ProcessRequest(*engine, slot, atom, viewOffset, false);
    }

    FakeMapping mapping;
};

// A mapped request from application 4321 gets a tag and is counted in the application table; its
// area stays mapped until it has been idle for kKeptMappingIdleMs.
TEST_F(MappedRequestTest, IdentifiedApplicationsWritesAreTaggedAndCounted)
{
    mapping.area = AreaBuilder().Write(0x5000, {1, 2}).End();
    EXPECT_EQ(Run(7), 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto recs = Records(sent[0].bytes);
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind, 0xABACu);
    EXPECT_EQ(recs[0].offset, 4321u);
    // The area stays mapped for the application's next request until it has been idle a while.
    EXPECT_EQ(mapping.unmapped, 0);
    EXPECT_EQ(mapping.closed, 0);
    // The false third argument expires only mappings that have been idle long enough.
    ExpireKeptMappings(*engine, now + kKeptMappingIdleMs, false);
    EXPECT_EQ(mapping.unmapped, 1);
    EXPECT_EQ(mapping.closed, 1);
    EXPECT_EQ(engine->apps.entries[0].id, 4321u);
    EXPECT_EQ(engine->apps.entries[0].requests, 1u);
    // The 14 bytes match the one write record: 12 header bytes plus 2 data bytes.
    EXPECT_EQ(engine->apps.entries[0].bytes, 14u);
    // A high water of 0 shows the slot was released.
    EXPECT_EQ(engine->slots.highWater, 0);
}

// Each refusal returns 0 and releases the slot; only a failed view closes the mapping that was
// opened, and nothing is sent.
TEST_F(MappedRequestTest, Refusals)
{
    mapping.area = AreaBuilder().Read(0x0238, 4).End();
    struct Case {
        uint32_t atom;
        uint32_t viewOffset;
        bool failOpen;
        bool failView;
        int closed;
    } cases[] = {
        {8, 0, false, false, 0},       // atom without a name
        {7, 0xFFFE, false, false, 0},  // view offset too high
        {7, 0, true, false, 0},        // mapping cannot be opened
        {7, 0, false, true, 1},        // view cannot be mapped
    };
    // The counters are reset per case so each case's expected close count stands on its own.
    for (const Case& c : cases) {
        mapping.failOpen = c.failOpen;
        mapping.failView = c.failView;
        mapping.closed = 0;
        mapping.unmapped = 0;
        EXPECT_EQ(Run(c.atom, c.viewOffset), 0);
        EXPECT_EQ(engine->slots.highWater, 0) << "slot released";
        EXPECT_EQ(mapping.closed, c.closed);
        EXPECT_EQ(mapping.unmapped, 0);
    }
    EXPECT_TRUE(sent.empty());
}

// Repeated requests through the same name reuse one open mapping, and each run serves fresh data;
// after the idle time has passed, it is closed, and the next request opens it again.
TEST_F(MappedRequestTest, AnApplicationsAreaIsOpenedOnceAndLetGoWhenIdle)
{
    mapping.area = AreaBuilder().Read(0x0238, 4).End();
    Arrive(0x0238, {9, 8, 7, 6});
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Run(7), 1);
        now += 10;
    }
    EXPECT_EQ(mapping.opened, 1);
    EXPECT_EQ(mapping.unmapped, 0);
    EXPECT_EQ(Bytes(mapping.area.begin() + 16, mapping.area.begin() + 20), (Bytes{9, 8, 7, 6}))
        << "a kept area is answered as a new one";
    // Expiring at the current time leaves the mapping open, since it was just used.
    ExpireKeptMappings(*engine, now, false);
    EXPECT_EQ(mapping.closed, 0) << "used a moment ago";
    ExpireKeptMappings(*engine, now + kKeptMappingIdleMs, false);
    EXPECT_EQ(mapping.unmapped, 1);
    EXPECT_EQ(mapping.closed, 1);
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, 2) << "opened again after it was let go";
    EXPECT_EQ(engine->slots.highWater, 0);
}

// When an atom's name changes, a new mapping is opened under the new name while the old one stays
// kept; a forced expiry then closes both.
TEST_F(MappedRequestTest, AnAtomThatNamesAnotherMappingIsOpenedAfresh)
{
    // An application closed its link and another took the same atom number for a mapping of its own.
    mapping.area = AreaBuilder().Read(0x0238, 4).End();
    Arrive(0x0238, {1, 2, 3, 4});
    EXPECT_EQ(Run(7), 1);
    mapping.name = "FsasmLib:IPC:4321:2";
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, 2);
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, 2) << "the new name is kept too";
    // The true third argument closes every kept mapping, however recently it was used.
    ExpireKeptMappings(*engine, now, true);
    EXPECT_EQ(mapping.closed, 2);
    EXPECT_EQ(mapping.unmapped, 2);
}

// A request dispatched by the pump while another request waits gets a second view of its own, and
// every view is released at the end.
TEST_F(MappedRequestTest, ARequestReenteringThroughThePumpGetsAViewOfItsOwn)
{
    // The outer request waits for a byte; the pump dispatches a second request through the same
    // atom, which must not share (and so release) the view the outer one is still walking.
    mapping.area = AreaBuilder().Read(0x6000, 2).End();
    EXPECT_EQ(Run(7), 1);  // kept
    // Byte 4 of the area is the first record's offset field; 0x6200 is unknown, so the outer
    // request must wait and pump.
    wire::StoreU32(mapping.area.data() + 4, 0x6200);  // an offset not asked for yet: the request waits
    int nested = 0;
    onPump = [&] {
        if (nested++ == 0) {
            // Only the first pump runs the nested request, so nesting stops at one level.
            EXPECT_EQ(Run(7), 1);
        }
        return 0;
    };
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, 2);
    ExpireKeptMappings(*engine, now, true);
    EXPECT_EQ(mapping.opened, mapping.closed) << "every view opened is let go";
    EXPECT_EQ(mapping.unmapped, mapping.closed);
}

// With more distinct areas than kKeptMappings, the idle area used least recently is closed to make
// room.
TEST_F(MappedRequestTest, TheLeastRecentlyUsedIdleAreaMakesRoom)
{
    mapping.area = AreaBuilder().Read(0x0238, 4).End();
    Arrive(0x0238, {1, 2, 3, 4});
    for (int i = 0; i < kKeptMappings + 1; ++i) {
        mapping.name = "FsasmLib:IPC:4321:" + std::to_string(i);
        EXPECT_EQ(Run(7), 1);
        // Advancing the clock 5 ms per request gives each area a distinct last-use time.
        now += 5;
    }
    EXPECT_EQ(mapping.opened, kKeptMappings + 1);
    EXPECT_EQ(mapping.closed, 1) << "only the oldest was let go";
    mapping.name = "FsasmLib:IPC:4321:0";
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, kKeptMappings + 2) << "the oldest is gone";
    mapping.name = "FsasmLib:IPC:4321:" + std::to_string(kKeptMappings);
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(mapping.opened, kKeptMappings + 2) << "the newest is still kept";
}

// A pump result of -1 ends the wait at once, after one pump and almost no elapsed time.
TEST_F(MappedRequestTest, PumpQuittingEndsTheWait)
{
    mapping.area = AreaBuilder().Read(0x6000, 2).End();
    onPump = [] { return -1; };
    const uint32_t start = now;
    EXPECT_EQ(Run(7), 1);
    EXPECT_EQ(pumps, 1);
    EXPECT_LE(now - start, 2u);
}

// Each pump starts a new nested request until five are waiting; the innermost does not wait at
// all, and each of the others waits its full time.
TEST_F(MappedRequestTest, FifthNestedWaiterDoesNotWait)
{
    // Each pump re-enters ProcessRequest (as the message loop dispatches a new IPC message),
    // until five requests are nested; every one needs a byte that never arrives.
    mapping.area = AreaBuilder().Read(0x6000, 2).End();
    std::vector<uint32_t> elapsed;
    int depth = 0;
    onPump = [&] {
        if (depth < 4) {
            ++depth;
            const uint32_t offset = 0x6100 + 0x10 * depth;
            Bytes area = AreaBuilder().Read(offset, 2).End();
            RequestSlot* slot = AllocSlot(engine->slots);
            slot->view = area.data();
            slot->viewSize = area.size();
            const uint32_t start = now;
            // Depths 1 to 3 are non-local and pump again, which nests further; depth 4 is local
            // and only sleeps.
            ProcessRequest(*engine, slot, 0, 0, depth == 4);  // the fifth is local: no further nesting
            // Inner calls return first, so elapsed[0] is the innermost request and elapsed[1] the
            // one around it.
            elapsed.push_back(now - start);
        }
        return 0;
    };
    Run(7);
    ASSERT_EQ(elapsed.size(), 4u);
    EXPECT_LE(elapsed[0], 2u);    // the fifth waiter (innermost) did not wait
    EXPECT_GE(elapsed[1], 490u);  // the fourth waited its full time
    // The waiter count drops back to 0 after every nested request has finished.
    EXPECT_EQ(engine->waiters.load(), 0u);
}

// When the send buffer cannot be allocated, the request is still answered from the store, and the
// failure is reported, logged and counted as refused.
TEST_F(ProcessRequestTest, AllocationFailureIsReportedAndTheRequestAnswered)
{
    struct Report {
        std::string text;
    } report;
    engine->buffers.seams.ctx = &report;
    engine->buffers.seams.errorReport = [](void* ctx, const char* text) { static_cast<Report*>(ctx)->text = text; };
    // Only the next allocation fails.
    engine->buffers.failNext = 1;
    store->log.config.level = 4;
    Arrive(0x0238, {1, 2, 3, 4});
    Bytes area = AreaBuilder().Read(0x0238, 4).Write(0x5000, {1}).End();
    EXPECT_EQ(RunLocal(area), 1);
    // 33 is the request's record bytes: a 20-byte read (16-byte header plus 4) and a 13-byte write
    // (12-byte header plus 1).
    EXPECT_EQ(report.text, "Error: couldn't allocate buffer to send a request (" + std::to_string(33 + 46 + 0) + " bytes)!");
    EXPECT_TRUE(Logged("Send depth is 0 (Max 0)"));
    EXPECT_TRUE(Logged("ProcessRequest: Block not sent (lost)!!"));
    // The known read is still answered even though the block was lost.
    EXPECT_EQ(area[16], 1);
    EXPECT_EQ(engine->buffers.refused.load(), 1);
}

// At debug -1, each step of ProcessRequest and the optimiser writes its own log line.
TEST_F(ProcessRequestTest, StepLinesAtFullDetail)
{
    store->log.config.debug = -1;
    Arrive(0x330F, Bytes(19, 0));
    Arrive(0x0238, {1, 2, 3, 4});
    Bytes area = AreaBuilder().Read(0x0238, 4).End();
    RunLocal(area);
    for (const char* step : {"ProcessRequest: processing the request", "ProcessRequest: dealing with response",
                             "ProcessRequest: preparing results", "ProcessRequest: Exit", "Exiting ProcessRequestData",
                             "MakeSmaller: New Size = 0", "Removed unneeded entry Offset 0238, Size 4"})
        EXPECT_TRUE(Logged(step)) << step;
}

}  // namespace
}  // namespace kovenet::client::test
