// Request records: kind and offset normalisation, pass order, and every bounds rule over the request area.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kovenet::client::test {
namespace {

using wire::LoadU32;

// Adds Walk, which runs ProcessRequestData's two passes over a slot it sets up itself.
class RequestDataTest : public EngineTest {
protected:
    // Both passes over exactly these bytes; returns the slot size pass 0 found.
    uint32_t Walk(Bytes& area, uint32_t viewOffset = 0, size_t areaSize = SIZE_MAX)
    {
        RequestSlot* slot = AllocSlot(engine->slots);
        slot->view = area.data();
        // A smaller areaSize lets a test treat only part of the buffer as the view.
        slot->viewSize = areaSize == SIZE_MAX ? area.size() : areaSize;
        // Zeroing size first means the value read after pass 0 comes from that pass alone.
        slot->size = 0;
        ProcessRequestData(*engine, *slot, viewOffset, 0, 0, true);
        const uint32_t size = slot->size;
        ProcessRequestData(*engine, *slot, viewOffset, 1, 0, true);
        // Releases the slot so tests that call Walk repeatedly do not use up the slots.
        FreeSlot(*engine, slot, 0);
        return size;
    }
};

// A read whose bytes are in the store is answered directly; no block is sent, and every buffer
// allocated is also freed.
TEST_F(RequestDataTest, KnownReadIsAnsweredWithoutABlock)
{
    Arrive(0x0238, {1, 2, 3, 4});
    Arrive(0x330F, Bytes(19, 0));
    Bytes area = AreaBuilder().Read(0x0238, 4).End();
    EXPECT_EQ(RunLocal(area), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Bytes(area.begin() + 16, area.begin() + 20), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(engine->buffers.allocated.load(), engine->buffers.freed.load());
}

// A terminating zero with nothing after it is logged as bad termination, and nothing is sent.
TEST_F(RequestDataTest, EndMarkerInTheLastFourBytesIsAnIncorrectTermination)
{
    Bytes area = AreaBuilder().Read(0x0238, 4).Raw(0).bytes;
    lines.clear();
    EXPECT_EQ(RunLocal(area), 1);
    EXPECT_TRUE(Logged("REQUEST received with incorrrect termination!"));
    EXPECT_TRUE(sent.empty());
}

// A list holding only the end marker sends nothing and allocates no buffer.
TEST_F(RequestDataTest, EmptyListSendsNothing)
{
    Bytes area = AreaBuilder().End();
    RequestSlot* slot = AllocSlot(engine->slots);
    slot->view = area.data();
    slot->viewSize = area.size();
    EXPECT_EQ(ProcessRequest(*engine, slot, 0, 0, true), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(engine->buffers.allocated.load(), 0);
}

// Kind 0x101 is rewritten to 1 in the area, and kind 3 ends the list, so the read after it is
// never served.
TEST_F(RequestDataTest, KindNormalisation)
{
    Arrive(0x0238, {1, 2, 3, 4});
    AreaBuilder b;
    b.Raw(0x101).Raw(0x0238).Raw(4).Raw(0).Raw(0);  // a read with kind 0x101
    b.Raw(3);                                         // kind 3 ends the list
    b.Read(0x0238, 4);
    Bytes area = b.End();
    const uint32_t size = Walk(area);
    EXPECT_EQ(LoadU32(&area[0]), 1u);
    // Pass 0 counts only the first read: a 16-byte header plus 4 data bytes.
    EXPECT_EQ(size, 20u);
    // The four stored bytes 1, 2, 3, 4 read as a little-endian 32-bit value.
    EXPECT_EQ(LoadU32(&area[16]), 0x04030201u);
    // Offset 24 is where the read after the kind-3 marker begins (20 + 4); its data still holds
    // the builder's 0xEE fill.
    EXPECT_EQ(area[24 + 16], 0xEE);  // after the end: untouched
}

// Reads answered in pass 0 see the store before the writes are applied; the read answered in pass
// 1 sees the written value.
TEST_F(RequestDataTest, PassZeroOffsetsAreReadBeforeTheWrite)
{
    Arrive(0xD000, {1, 1});
    Arrive(0xD010, {1, 1});
    Bytes area = AreaBuilder()
                     .Write(0xD000, {9, 9})
                     .Write(0xD010, {9, 9})
                     .Read(0xD000, 2)
                     .Read(0xD010, 2)
                     .End();
    Walk(area);
    // Two 14-byte writes (12-byte header plus 2) and the read's 16-byte header come first.
    const size_t readD000 = 2 * 14 + 16;
    // Skips the first read's 2 data bytes and the second read's 16-byte header.
    const size_t readD010 = readD000 + 2 + 16;
    EXPECT_EQ(area[readD000], 1);  // served in pass 0, before the write was applied
    EXPECT_EQ(area[readD010], 9);  // served in pass 1
    EXPECT_EQ(store->Data[0xD000], 9);
}

// A special record and a 64-bit read are both walked; the 64-bit read is answered from the store.
TEST_F(RequestDataTest, SixtyFourBitReadAndSpecialRequestAreWalked)
{
    Arrive(0x5000, {5, 6});
    Bytes area = AreaBuilder().Special(7, {1, 2, 3}).Read64(0x5000, 2, 0x1122334455667788ull).End();
    // The special record is 16 + 3 = 19 bytes; the 64-bit read is 20 + 2 = 22, since its
    // destination takes 8 bytes.
    EXPECT_EQ(Walk(area), 19u + 22u);
    EXPECT_EQ(area[19 + 20], 5);
    EXPECT_EQ(area[19 + 21], 6);
}

// Records are looked for at the view offset, not at the start of the area.
TEST_F(RequestDataTest, RecordsAreFoundAtTheViewOffset)
{
    Arrive(0x0238, {1, 2, 3, 4});
    Bytes records = AreaBuilder().Read(0x0238, 4).End();
    Bytes area(8, 0xAB);
    area.insert(area.end(), records.begin(), records.end());
    EXPECT_EQ(Walk(area, 8), 20u);
    EXPECT_EQ(area[8 + 16], 1);
}

// A record whose size runs past the area is logged, has its kind set to 0 to cut the list there,
// and the write before it still applies.
TEST_F(RequestDataTest, BadDataSizeCutsTheList)
{
    struct Case {
        Bytes area;
        const char* text;
    };
    std::vector<Case> cases;
    {
        AreaBuilder b;
        b.Raw(2).Raw(0x5000).Raw(100).Raw(0);  // claims 100 bytes, holds 4
        cases.push_back({b.bytes, "WRITESTATEDATA received with bad data size!"});
    }
    {
        AreaBuilder b;
        // 0xFFFFFFF0 plus the read's 16-byte header is 0x100000000, which wraps a 32-bit sum.
        b.Raw(1).Raw(0x5000).Raw(0xFFFFFFF0).Raw(0).Raw(0);  // size overflows 32 bits with the header
        cases.push_back({b.bytes, "READSTATEDATA received with bad data size!"});
    }
    {
        AreaBuilder b;
        b.Raw(0xABAC).Raw(0).Raw(0xFFFFFFFF).Raw(0);
        cases.push_back({b.bytes, "SPECIALREQUEST received with bad data size!"});
    }
    for (Case& c : cases) {
        lines.clear();
        Bytes area = AreaBuilder().Write(0x5100, {7}).bytes;
        area.insert(area.end(), c.area.begin(), c.area.end());
        // The bad record starts after the 13-byte write: a 12-byte header plus 1 data byte.
        const size_t bad = 13;
        EXPECT_EQ(Walk(area), 0u) << c.text;
        EXPECT_TRUE(Logged(c.text)) << c.text;
        EXPECT_EQ(LoadU32(&area[bad]), 0u) << c.text;  // its kind is now 0
        EXPECT_EQ(store->Data[0x5100], 7);              // the write before it still applies
    }
}

// Four data bytes end exactly at the area's end, leaving no room for the following kind field, so
// the write is rejected.
TEST_F(RequestDataTest, WriteMayNotEndExactlyAtTheAreaEnd)
{
    // The DWORD after the data must be inside the area too.
    Bytes area = AreaBuilder().Write(0x5000, {1, 2, 3, 4}).bytes;
    lines.clear();
    Walk(area);
    EXPECT_TRUE(Logged("WRITESTATEDATA received with bad data size!"));
    EXPECT_EQ(store->Data[0x5000], 0);
}

// Every truncation of a mixed record list, including length 0, still returns 1 from
// ProcessRequest.
TEST_F(RequestDataTest, AreaEndingMidRecordNeverReadsOutside)
{
    Arrive(0x0238, {1, 2, 3, 4});
    const Bytes full = AreaBuilder()
                           .Read(0x0238, 4)
                           .Write(0x5000, {1, 2, 3})
                           .Special(1, {1})
                           .Read64(0x0238, 4, 5)
                           .Read(0x810000, 2)
                           .End();
    // Every cut of the area, each in a buffer of exactly that size (the sanitizer sees any overrun).
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        // A cut of 0 still allocates one byte, but viewSize stays 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[cut == 0 ? 1 : cut]);
        std::memcpy(exact.get(), full.data(), cut);
        RequestSlot* slot = AllocSlot(engine->slots);
        slot->view = exact.get();
        slot->viewSize = cut;
        ASSERT_EQ(ProcessRequest(*engine, slot, 0, 0, true), 1) << cut;
    }
}

// A view offset past the end of the area is reported as bad termination, and pass 0 finds size 0.
TEST_F(RequestDataTest, ViewOffsetPastTheAreaIsHarmless)
{
    Bytes area = AreaBuilder().Read(0x0238, 4).End();
    lines.clear();
    EXPECT_EQ(Walk(area, 0xFFFF), 0u);
    EXPECT_TRUE(Logged("REQUEST received with incorrrect termination!"));
}

// A read is served only if it lies wholly inside the store and has a nonzero size; an offset with
// bit 23 set is served from the offset with that bit cleared.
TEST_F(RequestDataTest, StoreLimits)
{
    Arrive(0xFFFFC, {1, 2, 3, 4});
    struct Case {
        uint32_t offset;
        uint32_t size;
        bool served;
    } cases[] = {
        {0xFFFFC, 4, true}, {0xFFFFD, 4, false}, {0xFFFFFFFF, 2, false}, {0x8FFFFC, 4, true}, {0xFFFFC, 0, false},
    };
    for (const Case& c : cases) {
        Bytes area = AreaBuilder().Read(c.offset, c.size).End();
        Walk(area);
        // A read that was not served leaves the builder's 0xEE fill in place.
        const bool changed = c.size != 0 && area[16] != 0xEE;
        EXPECT_EQ(changed, c.served) << std::hex << c.offset;
    }
}

// Only data lying within the first 0x10000 bytes of the view is written.
TEST_F(RequestDataTest, DataBeyondTheFirst64KOfTheViewIsNotServed)
{
    Arrive(0x0238, {1, 2, 3, 4});
    Bytes records = AreaBuilder().Read(0x0238, 4).Read(0x0238, 4).End();
    // The records are placed at 0xFFEC, so the first read's data occupies 0xFFFC-0xFFFF.
    Bytes area(0x10000 - 20, 0);
    area.insert(area.end(), records.begin(), records.end());
    Walk(area, 0x10000 - 20);
    EXPECT_EQ(area[0x10000 - 4], 1);    // first read's data ends at 0x10000: served
    EXPECT_EQ(area[0x10000 + 16], 0xEE);  // second read's data lies past it
}

// When the Lua intercept claims a write, the store keeps its value, and pass 0 copies that value
// back over the write's data in the area.
TEST_F(RequestDataTest, WriteInterceptedByLuaKeepsTheStoreValue)
{
    engine->seams.luaWriteIntercept = [](void*, uint32_t offset, uint32_t) { return offset == 0x5000; };
    Arrive(0x5000, {4, 4});
    Bytes area = AreaBuilder().Write(0x5000, {9, 9}).End();
    RequestSlot* slot = AllocSlot(engine->slots);
    slot->view = area.data();
    slot->viewSize = area.size();
    ProcessRequestData(*engine, *slot, 0, 0, 1234, true);
    // Byte 12 is the write's first data byte, and it now holds the stored 4.
    EXPECT_EQ(area[12], 4);
    FreeSlot(*engine, slot, 0);
}

// A write into the copy-job range starts one job during the walk; the job is given 536 of the 600
// bytes written.
TEST_F(RequestDataTest, FileCopyWriteStartsAJobInPassOne)
{
    struct Jobs {
        std::vector<uint32_t> lengths;
    } jobs;
    engine->seams.ctx = &jobs;
    engine->seams.fileCopyStart = [](void* ctx, const uint8_t*, uint32_t length) {
        static_cast<Jobs*>(ctx)->lengths.push_back(length);
    };
    engine->seams.connectionState = nullptr;
    Bytes area = AreaBuilder().Write(0x1000010, Bytes(600, 'a')).End();
    Walk(area);
    ASSERT_EQ(jobs.lengths.size(), 1u);
    EXPECT_EQ(jobs.lengths[0], 536u);
}

}  // namespace
}  // namespace kovenet::client::test
