/*
 * Each call to BaseDataStep makes one choice for a tick: a base-data block, a block of pending
 * writes, a poll, or nothing. It builds the chosen block and updates the link's connection state
 * and flags. Blocks are checked through the wire library: a block must pass CheckBlock, and its
 * payload is walked into Seen, so the tests compare offsets, sizes and written bytes rather than
 * raw bytes. The Fixture holds the offset store, base-data state, link and log recorder, and the
 * tests drive the choice through now, lastDataSendTime, queueBytes and the store's masks.
 * NextPollRun and FindPendingRun, the two run searches, are also tested on their own.
 */
#include "client/net/base_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net_fakes.h"
#include "wire/block.h"
#include "wire/le.h"
#include "wire/walk.h"

namespace kovenet::client::net {
namespace {

using testing::Recorder;

// What a client block carries, as the server's walker sees it.
struct Seen : wire::ClientPayloadVisitor {
    // One write record, with its bytes copied out of the block.
    struct Write {
        uint32_t offset;
        std::vector<uint8_t> data;
    };
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    std::vector<uint32_t> readTypes;
    std::vector<Write> writes;
    std::vector<uint8_t> identification;
    void OnRead(const wire::ReadRecord& r) override
    {
        reads.emplace_back(r.offset, r.size);
        readTypes.push_back(r.type);
    }
    void OnWrite(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        writes.push_back({offset, std::vector<uint8_t>(data, data + size)});
    }
    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        identification.assign(data, data + length);
    }
};

// Fails the test unless the header is accepted and the payload, which starts after the block
// header, walks cleanly to its end.
Seen Walk(const std::vector<uint8_t>& block)
{
    Seen seen;
    const wire::BlockCheck check = wire::CheckBlock(block.data(), block.size());
    EXPECT_EQ(check.status, wire::BlockStatus::Accepted);
    const wire::WalkResult r =
        wire::WalkClientPayload(block.data() + wire::kBlockHeaderSize, block.size() - wire::kBlockHeaderSize, seen);
    EXPECT_EQ(r.status, wire::WalkStatus::End);
    return seen;
}

struct Fixture {
    std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    BaseDataState state;
    BaseDataLink link;
    Recorder rec;
    uint32_t now = 100000;

    // Every step uses the computer name "PC2". Passing a null buffer pool means no buffer can be
    // refused.
    BaseDataResult Step() { return BaseDataStep(*store, state, link, "PC2", now, rec.Seams(), nullptr); }
    void Connected()
    {
        link.connection = 1;
        // A poll is due once a full interval has passed since the last send, not one millisecond
        // earlier.
        link.lastDataSendTime = now - link.pollInterval;  // a poll is due
    }
};

TEST(BaseData, IdentificationBlockHasNameRecordAndReadsInOrder)
{
    for (bool inputDevices : {false, true}) {
        Fixture f;
        f.state.inputDevices = inputDevices;
        f.state.serialFlags = 0x04;
        f.link.connection = 3;
        f.store->writeFlags = {1, 1, 1};
        const BaseDataResult r = f.Step();
        ASSERT_EQ(r.action, BaseDataAction::BaseData);

        // The three-letter name record: kind 0x1002, size 10, 18 bytes long.
        const uint8_t* p = r.block.data() + wire::kBlockHeaderSize;
        EXPECT_EQ(wire::LoadU32(p), 0x1002u);
        EXPECT_EQ(wire::LoadU32(p + 4), 10u);
        const std::vector<uint8_t> data(p + 8, p + 18);
        EXPECT_EQ(data, (std::vector<uint8_t>{'P', 'C', '2', 0, 0, 0x04, 0, 0x59, 0x71, 0}));
        EXPECT_EQ(wire::LoadU32(p + 18), 0x7001u);  // the first read follows at byte 18

        // The reads come in a fixed order: 0x81FF for 257 bytes, 0x3320, the shared base-read
        // table, 0x3340 only when input devices are on, then six more ending with 0x330F.
        std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x81FF, 257}, {0x3320, 2}};
        for (const wire::BaseRead& b : kBaseDataReads) expected.emplace_back(b.offset, b.size);
        if (inputDevices) expected.emplace_back(0x3340, 36);
        for (auto e : std::vector<std::pair<uint32_t, uint32_t>>{
                 {0x3304, 10}, {0x3D00, 512}, {0x5B00, 128}, {0x5400, 6}, {0x320C, 228}, {0x330F, 19}})
            expected.push_back(e);
        const Seen seen = Walk(r.block);
        EXPECT_EQ(seen.reads, expected);
        for (uint32_t t : seen.readTypes) EXPECT_EQ(t, 0x7001u);
        const wire::BlockHeader h = wire::ReadBlockHeader(r.block.data());
        EXPECT_EQ(h.ulTime, 0u);
        EXPECT_EQ(h.fUsed, 0);

        // Sending base data moves the link from state 3 to 1, records the connection time, sets
        // both request flags and clears all three write flags.
        EXPECT_EQ(f.link.connection, 1);
        EXPECT_TRUE(f.link.baseDataRequested);
        EXPECT_TRUE(f.link.asksForData);
        EXPECT_EQ(f.link.connectionTime, f.now);
        EXPECT_EQ(f.store->writeFlags, (std::array<int8_t, 3>{0, 0, 0}));
        EXPECT_FALSE(f.rec.Logged("Sending computer name and requesting base data ..."));  // log level bit 0 is off
    }
}

TEST(BaseData, WaitingForRecognitionMakesStateTwoAndLogsWithBitZero)
{
    Fixture f;
    f.link.connection = 3;
    // A link still waiting for recognition moves to state 2 instead of 1, and with logBaseData set
    // the send is logged.
    f.link.waiting = true;
    f.link.logBaseData = true;
    EXPECT_EQ(f.Step().action, BaseDataAction::BaseData);
    EXPECT_EQ(f.link.connection, 2);
    EXPECT_TRUE(f.rec.Logged("Sending computer name and requesting base data ..."));
}

TEST(BaseData, NothingBuiltWhileQueueHoldsAFullBlock)
{
    struct Case {
        int connection;
        int64_t queueBytes;
        BaseDataAction expected;
    };
    // A queue of 4095 bytes or more stops any block from being built, while 4094 still lets one
    // through. State 3 builds base data, state 1 polls, and states 0 and -1 never send; when
    // nothing is built, the connection state is left unchanged.
    const Case cases[] = {
        {3, 4095, BaseDataAction::None}, {3, 5000, BaseDataAction::None}, {3, 4094, BaseDataAction::BaseData},
        {1, 4095, BaseDataAction::None}, {1, 4094, BaseDataAction::Poll},  {0, 0, BaseDataAction::None},
        {-1, 0, BaseDataAction::None},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.Connected();
        f.link.connection = c.connection;
        f.link.queueBytes = c.queueBytes;
        const BaseDataResult r = f.Step();
        EXPECT_EQ(r.action, c.expected) << c.connection << " " << c.queueBytes;
        EXPECT_EQ(r.block.empty(), c.expected == BaseDataAction::None);
        if (c.expected == BaseDataAction::None) {
            EXPECT_EQ(f.link.connection, c.connection);
        }
    }
}

TEST(BaseData, PollCursorWalksKnownRunsAndWraps)
{
    Fixture f;
    f.Connected();
    std::memset(&f.store->Known[0x0100], 0xFF, 16);
    std::memset(&f.store->Known[0x0200], 0xFF, 2);
    // Every poll reads 0x330F and then the next run of Known bytes from the cursor. After the last
    // run, one poll reads 0x330F alone, and then the cursor wraps round to the first run.
    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> expected = {
        {{0x330F, 19}, {0x0100, 16}},
        {{0x330F, 19}, {0x0200, 2}},
        {{0x330F, 19}},
        {{0x330F, 19}, {0x0100, 16}},
    };
    for (const auto& reads : expected) {
        const BaseDataResult r = f.Step();
        ASSERT_EQ(r.action, BaseDataAction::Poll);
        EXPECT_TRUE(f.link.asksForData);
        EXPECT_EQ(Walk(r.block).reads, reads);
    }
}

TEST(BaseData, PollRunEndingAtTopWrapsCursorToZero)
{
    Fixture f;
    std::memset(&f.store->Known[0xFFF0], 0xFF, 0x10);
    uint16_t cursor = 0xFF00;
    uint32_t offset = 0, size = 0;
    // A run ending at 0xFFFF leaves the 16-bit cursor wrapped to 0.
    ASSERT_TRUE(NextPollRun(*f.store, cursor, &offset, &size));
    EXPECT_EQ(offset, 0xFFF0u);
    EXPECT_EQ(size, 0x10u);
    EXPECT_EQ(cursor, 0);
}

TEST(BaseData, NoPollBeforePollIntervalHasPassed)
{
    Fixture f;
    f.link.connection = 1;
    f.link.lastDataSendTime = f.now - f.link.pollInterval + 1;
    EXPECT_EQ(f.Step().action, BaseDataAction::None);
    f.now += 1;
    EXPECT_EQ(f.Step().action, BaseDataAction::Poll);
}

TEST(BaseData, WriteMadeWhileDisconnectedIsSentAfterBaseDataAndMaskCleared)
{
    Fixture f;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // An application's write while the client is not connected.
    StoreApplyWrite(*f.store, 0x5000, bytes, 4, true, false, 0);
    ASSERT_TRUE(f.store->pendingWrites);

    f.link.connection = 3;
    f.link.logBaseData = true;
    ASSERT_EQ(f.Step().action, BaseDataAction::BaseData);
    f.link.lastDataSendTime = f.now;  // the base-data block went out
    f.now += f.link.pollInterval;

    const BaseDataResult r = f.Step();
    ASSERT_EQ(r.action, BaseDataAction::Write);
    EXPECT_TRUE(f.rec.Logged("Sending pending writes ..."));
    const Seen seen = Walk(r.block);
    ASSERT_EQ(seen.writes.size(), 1u);
    EXPECT_EQ(seen.writes[0].offset, 0x5000u);
    EXPECT_EQ(seen.writes[0].data, std::vector<uint8_t>(bytes, bytes + 4));
    // A write block carries no reads and clears asksForData.
    EXPECT_TRUE(seen.reads.empty());
    EXPECT_FALSE(f.link.asksForData);
    for (uint32_t i = 0x5000; i < 0x5004; ++i) EXPECT_EQ(f.store->PendingMask[i], 0) << i;

    // Nothing is left pending: the next tick polls.
    EXPECT_EQ(f.Step().action, BaseDataAction::Poll);
    EXPECT_FALSE(f.store->pendingWrites);
}

TEST(BaseData, PendingWritesWaitWhileWaitingForRecognition)
{
    Fixture f;
    f.Connected();
    f.link.connection = 2;
    f.link.waiting = true;
    const uint8_t b = 7;
    StoreApplyWrite(*f.store, 0x04F0, &b, 1, true, false, 0);
    // In state 2 pending writes are held back and the tick polls instead, so the mask stays set.
    EXPECT_EQ(f.Step().action, BaseDataAction::Poll);
    EXPECT_EQ(f.store->PendingMask[0x04F0], 0xFF);
}

TEST(BaseData, LowRangeFirstAndLongRunsSplit)
{
    Fixture f;
    // FindPendingRun returns the lowest run first and cuts a run longer than kMaxPendingRun to
    // that length; the rest is left for later calls.
    std::memset(&f.store->PendingMask[0x6000], 0xFF, kMaxPendingRun + 10);
    f.store->PendingMask[0x0500] = 0xFF;
    uint32_t offset = 0, size = 0;
    ASSERT_TRUE(FindPendingRun(*f.store, &offset, &size));
    EXPECT_EQ(offset, 0x0500u);
    EXPECT_EQ(size, 1u);
    f.store->PendingMask[0x0500] = 0;
    ASSERT_TRUE(FindPendingRun(*f.store, &offset, &size));
    EXPECT_EQ(offset, 0x6000u);
    EXPECT_EQ(size, kMaxPendingRun);
}

TEST(BaseData, TextMenuInterestTable)
{
    struct Case {
        int interest;
        uint8_t focusByte;  // the store's 0x333D
        bool pending;
        bool pollDue;
        BaseDataAction action;
        std::vector<std::pair<uint32_t, uint8_t>> writes;  // offset, first byte
        int interestAfter;
    };
    // An interest of -1 writes 0 to 0x333D and resets the interest to 0. An interest of 1 writes 1
    // when the store byte is 0, and otherwise behaves like any tick. A pending write goes first in
    // the block, with the interest byte behind it. Only the first byte of each write is compared.
    const Case cases[] = {
        // Withdrawn interest is written at once, then forgotten.
        {-1, 1, false, false, BaseDataAction::Write, {{0x333D, 0}}, 0},
        // Wanted and not yet seen by the server.
        {1, 0, false, false, BaseDataAction::Write, {{0x333D, 1}}, 1},
        // Wanted and already set: an ordinary poll when due, nothing otherwise.
        {1, 1, false, true, BaseDataAction::Poll, {}, 1},
        {1, 1, false, false, BaseDataAction::None, {}, 1},
        // A pending write carries the interest byte behind it.
        {1, 1, true, true, BaseDataAction::Write, {{0x5000, 9}, {0x333D, 1}}, 1},
        {-1, 1, true, true, BaseDataAction::Write, {{0x5000, 9}, {0x333D, 0}}, 0},
        {0, 0, true, true, BaseDataAction::Write, {{0x5000, 9}}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.link.connection = 1;
        f.link.lastDataSendTime = c.pollDue ? f.now - f.link.pollInterval : f.now;
        f.state.textMenuInterest = c.interest;
        f.store->Data[0x333D] = c.focusByte;
        if (c.pending) {
            const uint8_t b = 9;
            StoreApplyWrite(*f.store, 0x5000, &b, 1, true, false, 0);
        }
        const BaseDataResult r = f.Step();
        EXPECT_EQ(r.action, c.action) << c.interest << " " << int(c.focusByte);
        if (r.action == BaseDataAction::Write) {
            const Seen seen = Walk(r.block);
            ASSERT_EQ(seen.writes.size(), c.writes.size());
            for (size_t i = 0; i < c.writes.size(); ++i) {
                EXPECT_EQ(seen.writes[i].offset, c.writes[i].first);
                EXPECT_EQ(seen.writes[i].data.at(0), c.writes[i].second);
            }
        }
        EXPECT_EQ(f.state.textMenuInterest, c.interestAfter);
    }
}

TEST(BaseData, RefusedBufferRetriesBaseDataAndDropsPendingFlag)
{
    Fixture f;
    BufferPool pool;
    f.link.connection = 3;
    // A refused buffer sends nothing and leaves the link in state 3 with baseDataRequested
    // cleared, so the next step builds base data again.
    pool.failNext = 1;
    BaseDataResult r = BaseDataStep(*f.store, f.state, f.link, "PC2", f.now, f.rec.Seams(), &pool);
    EXPECT_EQ(r.action, BaseDataAction::None);
    EXPECT_EQ(f.link.connection, 3);
    EXPECT_FALSE(f.link.baseDataRequested);
    r = BaseDataStep(*f.store, f.state, f.link, "PC2", f.now, f.rec.Seams(), &pool);
    EXPECT_EQ(r.action, BaseDataAction::BaseData);
    EXPECT_EQ(pool.current.load(), 0);  // the queue keeps its own copy

    f.Connected();
    const uint8_t b = 1;
    StoreApplyWrite(*f.store, 0x5000, &b, 1, true, false, 0);
    // When the buffer for a write block is refused, no block is returned and pendingWrites ends up
    // cleared.
    pool.failNext = 1;
    r = BaseDataStep(*f.store, f.state, f.link, "PC2", f.now, f.rec.Seams(), &pool);
    EXPECT_TRUE(r.block.empty());
    EXPECT_FALSE(f.store->pendingWrites);
}

}  // namespace
}  // namespace kovenet::client::net
