// Request slots (taking, matching answers, high-water count) and block buffer counters.
#include <gtest/gtest.h>

#include <thread>

#include "client/core/buffers.h"
#include "client/core/request_slots.h"
#include "wire/le.h"

namespace kovenet::client {
namespace {

TEST(RequestSlots, TakesTheLowestFreeSlotUpTo127)
{
    auto t = std::make_unique<SlotTable>();
    std::vector<RequestSlot*> taken;
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot* s = AllocSlot(*t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->slotNumber.load(), i + 1);
        taken.push_back(s);
    }
    EXPECT_EQ(AllocSlot(*t), nullptr);
    EXPECT_EQ(t->highWater, kSlotCount);
    ReleaseSlot(*t, taken[10]);
    RequestSlot* again = AllocSlot(*t);
    EXPECT_EQ(again, taken[10]);
    EXPECT_EQ(again->slotNumber.load(), 11);
}

TEST(RequestSlots, HighWaterShrinksOnlyWhenTheTopmostSlotIsFreed)
{
    auto t = std::make_unique<SlotTable>();
    RequestSlot* a = AllocSlot(*t);
    RequestSlot* b = AllocSlot(*t);
    RequestSlot* c = AllocSlot(*t);
    ReleaseSlot(*t, b);
    EXPECT_EQ(t->highWater, 3);
    ReleaseSlot(*t, c);
    EXPECT_EQ(t->highWater, 2);
    ReleaseSlot(*t, a);
    EXPECT_EQ(t->highWater, 2);
}

TEST(RequestSlots, FindSlotMatchesNumberTimeAndSize)
{
    auto t = std::make_unique<SlotTable>();
    AllocSlot(*t);
    RequestSlot* s = AllocSlot(*t);
    s->size = 40;
    s->time = 1234;
    uint8_t header[11];
    s->Header(header);
    int index = -1;
    EXPECT_EQ(FindSlot(*t, header, &index), s);
    EXPECT_EQ(index, 1);
    header[10] |= 0x80;  // broadcast bit is not part of the number
    EXPECT_EQ(FindSlot(*t, header, &index), s);

    struct Case {
        size_t byte;
        uint8_t value;
    } mismatches[] = {{0, 41}, {4, 0}, {10, 3}, {10, 0}, {10, 100}};
    for (const Case& m : mismatches) {
        uint8_t h[11];
        s->Header(h);
        h[m.byte] = m.value;
        EXPECT_EQ(FindSlot(*t, h, &index), nullptr) << m.byte << "=" << int(m.value);
        EXPECT_EQ(index, -1);
    }
    ReleaseSlot(*t, s);
    EXPECT_EQ(FindSlot(*t, header, nullptr), nullptr);
    EXPECT_FALSE(MarkSlotAnswered(*t, header));
}

TEST(RequestSlots, AnswersFromAnotherThreadAreSeen)
{
    auto t = std::make_unique<SlotTable>();
    RequestSlot* s = AllocSlot(*t);
    s->size = 8;
    uint8_t header[11];
    s->Header(header);
    std::thread receiver([&] { EXPECT_TRUE(MarkSlotAnswered(*t, header)); });
    receiver.join();
    EXPECT_EQ(s->flags.load() & kSlotAnswered, kSlotAnswered);
}

TEST(Buffers, CountersAndSpareRoom)
{
    BufferPool pool;
    uint8_t* a = AllocBuffer(pool, kPurposeSendRequest, 100);
    uint8_t* b = AllocBuffer(pool, kPurposeSendKeyData, 10);
    ASSERT_TRUE(a && b);
    EXPECT_GE(BufferCapacity(a), 100 + kBufferSpare);
    a[100 + kBufferSpare - 1] = 1;  // the spare bytes are really there
    EXPECT_EQ(pool.current.load(), 2);
    FreeBuffer(pool, a);
    FreeBuffer(pool, b);
    uint8_t* c = AllocBuffer(pool, kPurposeSendRequest, 50);
    EXPECT_EQ(pool.allocated.load(), 3);
    EXPECT_EQ(pool.freed.load(), 2);
    EXPECT_EQ(pool.maxInUse.load(), 2);
    EXPECT_EQ(pool.current.load(), 1);
    FreeBuffer(pool, c);
    FreeBuffer(pool, nullptr);
    EXPECT_EQ(pool.freed.load(), 3);
}

TEST(Buffers, PurposeNames)
{
    const char* names[] = {"receive response", "send Computer Name", "read KeySends & Shutdown", "send Key Data",
                           "send a request",   "send PFC data",      "get Lua data",             "send Lua data"};
    for (int i = 1; i <= 8; ++i)
        EXPECT_STREQ(BufferPurposeName(i), names[i - 1]);
}

TEST(Buffers, RefusedAllocationIsReportedAndCounted)
{
    struct Seen {
        std::string error;
        std::string log;
    } seen;
    BufferPool pool;
    CoreLog log;
    log.seam.ctx = &seen;
    log.seam.line = [](void* ctx, const char* text, unsigned) { static_cast<Seen*>(ctx)->log = text; };
    pool.log = &log;
    pool.seams.ctx = &seen;
    pool.seams.errorReport = [](void* ctx, const char* text) { static_cast<Seen*>(ctx)->error = text; };
    pool.seams.sendDepth = [](void*, int* depth, int* maxDepth) {
        *depth = 3;
        *maxDepth = 9;
    };
    EXPECT_EQ(AllocBuffer(pool, kPurposeGetLuaData, kBufferMaxSize + 1), nullptr);
    EXPECT_EQ(seen.error, "Error: couldn't allocate buffer to get Lua data (" + std::to_string(kBufferMaxSize + 1) +
                              " bytes)!");
    EXPECT_EQ(seen.log, "Send depth is 3 (Max 9)");
    EXPECT_EQ(pool.refused.load(), 1);
    EXPECT_EQ(pool.allocated.load(), 0);
}

}  // namespace
}  // namespace kovenet::client
