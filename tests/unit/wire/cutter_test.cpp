// Server stream cutter: blocks cut from reads of any shape, failures, expiry and size limits.
#include "wire/cutter.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/le.h"

namespace kovenet::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Payload bytes follow seed + 7 * i mod 256, so neighbouring blocks differ byte by byte and a cut
// at the wrong place shows up in the comparisons. The slot byte is always 0.
Bytes MakeBlock(size_t payloadLen, uint8_t seed, uint32_t time = 0)
{
    Bytes block(kBlockHeaderSize + payloadLen);
    for (size_t i = 0; i < payloadLen; ++i) block[kBlockHeaderSize + i] = static_cast<uint8_t>(seed + i * 7);
    MakeBlockHeader(block.data(), static_cast<uint32_t>(payloadLen), time, 0);
    return block;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Keeps a copy of each delivered block, each failure report and each count of expired bytes, in
// order, for the checks that follow a Feed.
struct Recorder : CutterVisitor {
    std::vector<Bytes> blocks;
    std::vector<BlockFailure> failures;
    std::vector<size_t> expired;
    size_t discardAfter = SIZE_MAX;  // answer DiscardRest from this delivered block on

    CutterVerdict OnBlock(const uint8_t* block, size_t length) override
    {
        blocks.emplace_back(block, block + length);
        // blocks.size() is taken after the push. With discardAfter = 1, the first block gives
        // Continue (1 > 1 fails) and the second gives DiscardRest.
        return blocks.size() > discardAfter ? CutterVerdict::DiscardRest : CutterVerdict::Continue;
    }
    void OnBlockFailure(const BlockFailure& f) override { failures.push_back(f); }
    void OnPartialExpired(size_t n) override { expired.push_back(n); }
};

TEST(BlockCutter, TwoBlocksInOneRead)
{
    BlockCutter cutter;
    Recorder rec;
    const Bytes a = MakeBlock(20, 1), b = MakeBlock(5, 2);
    const Bytes read = Concat({a, b});
    // The third argument is the tick count in milliseconds. The result counts the blocks
    // delivered, the bytes held for an incomplete block (leftover) and the bytes dropped.
    const FeedResult r = cutter.Feed(read.data(), read.size(), 1000, rec);
    EXPECT_EQ(r.blocks, 2u);
    EXPECT_EQ(r.leftover, 0u);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[0], a);
    EXPECT_EQ(rec.blocks[1], b);
}

TEST(BlockCutter, BlockSplitAtEveryPointIsDeliveredOnceWhenComplete)
{
    const Bytes a = MakeBlock(30, 3);
    // Splits run from 1 to size - 1, so both cuts inside the 11-byte header and cuts inside the
    // payload are covered. The second part arrives 10 ms later, well within the expiry limit.
    for (size_t split = 1; split < a.size(); ++split) {
        BlockCutter cutter;
        Recorder rec;
        const FeedResult first = cutter.Feed(a.data(), split, 1000, rec);
        EXPECT_EQ(first.blocks, 0u) << split;
        EXPECT_EQ(first.leftover, split) << split;
        const FeedResult second = cutter.Feed(a.data() + split, a.size() - split, 1010, rec);
        EXPECT_EQ(second.blocks, 1u) << split;
        ASSERT_EQ(rec.blocks.size(), 1u) << split;
        EXPECT_EQ(rec.blocks[0], a) << split;
        EXPECT_EQ(cutter.Held(), 0u);
    }
}

TEST(BlockCutter, LeftoverOfNextBlockIsReportedAndKept)
{
    BlockCutter cutter;
    Recorder rec;
    const Bytes a = MakeBlock(8, 1), b = MakeBlock(40, 2);
    Bytes read = Concat({a, b});
    // The read ends 5 bytes into b. Those 5 bytes are reported as leftover, and the next Feed has
    // to start exactly where they stop.
    read.resize(a.size() + 5);
    const FeedResult r = cutter.Feed(read.data(), read.size(), 0, rec);
    EXPECT_EQ(r.blocks, 1u);
    EXPECT_EQ(r.leftover, 5u);
    cutter.Feed(b.data() + 5, b.size() - 5, 10, rec);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[1], b);
}

TEST(BlockCutter, CorruptedMiddleBlockDiscardsItAndTheRestOfTheRead)
{
    BlockCutter cutter;
    Recorder rec;
    const Bytes a = MakeBlock(10, 1), c = MakeBlock(12, 3);
    Bytes b = MakeBlock(9, 2, 0x4242);
    // A payload byte of b is altered and its header left as is, so b fails its sum while its size
    // field still gives the right length. Its odd time value shows that the failure carries b's
    // own header.
    b[kBlockHeaderSize + 4] ^= 0x10;
    const Bytes read = Concat({a, b, c});
    const FeedResult r = cutter.Feed(read.data(), read.size(), 0, rec);

    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0], a);
    ASSERT_EQ(rec.failures.size(), 1u);
    const BlockFailure& f = rec.failures[0];
    EXPECT_EQ(f.fault, BlockFault::SumMismatch);
    EXPECT_EQ(f.header.ulTime, 0x4242u);
    EXPECT_EQ(f.blockLength, b.size());
    // The discarded count includes the intact block c, because a failure drops everything after it
    // in the same read, not just the faulty block.
    EXPECT_EQ(f.discarded, b.size() + c.size());
    EXPECT_EQ(f.sumFails, 1u);
    EXPECT_FALSE(f.previousWasPartial);
    EXPECT_EQ(r.discarded, b.size() + c.size());
    EXPECT_EQ(cutter.Held(), 0u);
    EXPECT_EQ(cutter.SumFails(), 1u);

    // The connection goes on: the next read is cut afresh.
    cutter.Feed(c.data(), c.size(), 5, rec);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[1], c);
}

TEST(BlockCutter, FailureTellsWhetherThePreviousBlockArrivedInParts)
{
    Bytes bad = MakeBlock(6, 9);
    // Flipping the first payload byte breaks the sum of bad. In the split case, a's first 7 bytes
    // end inside its header, so a is assembled across two feeds before bad arrives.
    bad[kBlockHeaderSize] ^= 1;
    const Bytes a = MakeBlock(20, 1);
    for (bool split : {false, true}) {
        BlockCutter cutter;
        Recorder rec;
        if (split) {
            cutter.Feed(a.data(), 7, 0, rec);
            cutter.Feed(a.data() + 7, a.size() - 7, 1, rec);
        } else {
            cutter.Feed(a.data(), a.size(), 0, rec);
        }
        cutter.Feed(bad.data(), bad.size(), 2, rec);
        ASSERT_EQ(rec.failures.size(), 1u);
        EXPECT_EQ(rec.failures[0].previousWasPartial, split);
    }
}

TEST(BlockCutter, ZeroSizeAndBadSumAreFailuresUnlessIgnored)
{
    Bytes zero = MakeBlock(0, 0);
    Bytes badSum = MakeBlock(4, 1);
    // Flipping all bits of the sum's low byte makes the stored sum differ from the payload's 1 + 8
    // + 15 + 22 = 46.
    badSum[8] ^= 0xFF;
    struct Case {
        const Bytes* block;
        BlockFault fault;
    };
    const Case cases[] = {{&zero, BlockFault::ZeroSize}, {&badSum, BlockFault::SumMismatch}};
    for (const Case& c : cases) {
        BlockCutter strict;
        Recorder rec;
        strict.Feed(c.block->data(), c.block->size(), 0, rec);
        EXPECT_TRUE(rec.blocks.empty());
        ASSERT_EQ(rec.failures.size(), 1u);
        EXPECT_EQ(rec.failures[0].fault, c.fault);

        BlockCutter lenient;
        // With ignoreSumcheck set, both a zero-size block and a sum mismatch are delivered byte
        // for byte, with no failure reported.
        lenient.ignoreSumcheck = true;
        Recorder rec2;
        lenient.Feed(c.block->data(), c.block->size(), 0, rec2);
        EXPECT_TRUE(rec2.failures.empty());
        ASSERT_EQ(rec2.blocks.size(), 1u);
        EXPECT_EQ(rec2.blocks[0], *c.block);
    }
}

TEST(BlockCutter, PartialBlockExpiresAfter500Ms)
{
    const Bytes a = MakeBlock(50, 4);
    struct Case {
        uint32_t start;
        uint32_t later;
        bool delivered;
    };
    // The limit is inclusive: 500 ms elapsed still completes the block, and 501 ms drops the 20
    // held bytes. Elapsed time is the unsigned difference of the ticks, so 0x000000F0 - 0xFFFFFF00
    // wraps to 0x1F0.
    const Case cases[] = {
        {1000, 1500, true},
        {1000, 1501, false},
        {0xFFFFFF00u, 0x000000F0u, true},   // tick count wrapped: 496 ms
        {0xFFFFFF00u, 0x00000100u, false},  // 512 ms
    };
    for (const Case& c : cases) {
        BlockCutter cutter;
        Recorder rec;
        cutter.Feed(a.data(), 20, c.start, rec);
        cutter.Feed(a.data() + 20, a.size() - 20, c.later, rec);
        EXPECT_EQ(rec.blocks.size() == 1, c.delivered) << c.later;
        if (!c.delivered) {
            ASSERT_EQ(rec.expired.size(), 1u);
            EXPECT_EQ(rec.expired[0], 20u);
        }
    }
}

TEST(BlockCutter, ExpiryCountsFromTheFirstBytesOfThePartialBlock)
{
    const Bytes a = MakeBlock(10, 1), b = MakeBlock(40, 2);
    const Bytes read = Concat({a, b});
    BlockCutter cutter;
    Recorder rec;
    // b's first bytes come at 900 together with the end of a, which began at 600.
    cutter.Feed(read.data(), 5, 600, rec);
    cutter.Feed(read.data() + 5, a.size() + 10 - 5, 900, rec);
    cutter.Feed(read.data() + a.size() + 10, 10, 1300, rec);
    // 1400 is exactly 500 ms after b's first bytes at 900, so nothing expires yet.
    EXPECT_EQ(cutter.ExpirePartial(1400, rec), 0u);
    {
        // A read that adds to the partial block does not restart its clock.
        BlockCutter copy = cutter;
        Recorder other;
        EXPECT_EQ(copy.ExpirePartial(1401, other), 20u);
    }
    cutter.Feed(read.data() + a.size() + 20, b.size() - 20, 1400, rec);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[1], b);

    cutter.Feed(b.data(), 3, 2000, rec);
    // Three held bytes from 2000 are dropped at 2501 (501 ms). ExpirePartial returns the number of
    // bytes it dropped.
    EXPECT_EQ(cutter.ExpirePartial(2501, rec), 3u);
    EXPECT_EQ(cutter.Held(), 0u);
}

// Sizes whose sum with the header passes 2^32: in 32-bit arithmetic they would wrap to a short
// block (0xFFFFFFF5 + 11 is exactly 0) and be cut out of the bytes that follow.
TEST(BlockCutter, ClaimsThatWrap32BitsAreOversize)
{
    // Added to the 11-byte header, these sizes wrap in 32 bits to 0, 1 and 9. 9 is even shorter
    // than a header. 0x80000000 does not wrap and is simply far too large.
    for (const uint32_t size : {0xFFFFFFF5u, 0xFFFFFFF6u, 0xFFFFFFFEu, 0x80000000u}) {
        Bytes claim(kBlockHeaderSize + 100, 0);
        StoreU32(claim.data(), size);
        BlockCutter cutter;
        Recorder rec;
        const Bytes read = Concat({claim, MakeBlock(10, 5)});
        cutter.Feed(read.data(), read.size(), 0, rec);
        ASSERT_EQ(rec.failures.size(), 1u) << size;
        EXPECT_EQ(rec.failures[0].fault, BlockFault::Oversize) << size;
        // blockLength is size + 11 held in 64 bits, so it shows the size the header claims rather
        // than a wrapped value.
        EXPECT_EQ(rec.failures[0].blockLength, uint64_t{size} + kBlockHeaderSize) << size;
        // The valid block that follows the claim in the same read is not delivered either, since
        // the failure drops the rest of the read.
        EXPECT_TRUE(rec.blocks.empty()) << size;
        EXPECT_EQ(cutter.Held(), 0u) << size;
    }
}

TEST(BlockCutter, OversizeClaimIsDiscardedNotHeld)
{
    Bytes claim(kBlockHeaderSize + 100, 0);
    StoreU32(claim.data(), 0xFFFFFFFFu);
    const Bytes after = MakeBlock(10, 5);
    // largest makes a whole block of exactly kServerReceiveArea bytes, and tooLarge makes one of a
    // single byte more.
    const Bytes largest = MakeBlock(kServerReceiveArea - kBlockHeaderSize, 6);
    const Bytes tooLarge = MakeBlock(kServerReceiveArea - kBlockHeaderSize + 1, 7);

    {
        BlockCutter cutter;
        Recorder rec;
        const Bytes read = Concat({claim, after});
        cutter.Feed(read.data(), read.size(), 0, rec);
        ASSERT_EQ(rec.failures.size(), 1u);
        EXPECT_EQ(rec.failures[0].fault, BlockFault::Oversize);
        EXPECT_EQ(rec.failures[0].blockLength, 0x10000000Aull);
        EXPECT_TRUE(rec.blocks.empty());
        EXPECT_EQ(cutter.Held(), 0u);
    }
    {
        // ignoreSumcheck does not let a block through that can never be held.
        BlockCutter cutter;
        cutter.ignoreSumcheck = true;
        Recorder rec;
        cutter.Feed(tooLarge.data(), tooLarge.size(), 0, rec);
        ASSERT_EQ(rec.failures.size(), 1u);
        EXPECT_EQ(rec.failures[0].fault, BlockFault::Oversize);
    }
    {
        // A block that fills the area exactly is fine, even behind a partial read.
        BlockCutter cutter;
        Recorder rec;
        const Bytes read = Concat({after, largest, after});
        // after is 21 bytes, so the first 100 bytes end 79 bytes into largest. largest is then
        // completed from a held partial plus the next read.
        cutter.Feed(read.data(), 100, 0, rec);
        cutter.Feed(read.data() + 100, read.size() - 100, 1, rec);
        ASSERT_EQ(rec.blocks.size(), 3u);
        EXPECT_EQ(rec.blocks[1], largest);
        EXPECT_EQ(rec.blocks[2], after);
    }
}

TEST(BlockCutter, ReadLargerThanTheAreaIsCutInOrder)
{
    std::vector<Bytes> blocks;
    Bytes read;
    for (size_t i = 0; i < 120; ++i) {
        // Payloads range from 100 to 999 bytes (100 + 37 * i mod 900), so block edges fall at
        // varied points across a read of more than twice the receive area.
        blocks.push_back(MakeBlock(100 + (i * 37) % 900, static_cast<uint8_t>(i)));
        read.insert(read.end(), blocks.back().begin(), blocks.back().end());
    }
    ASSERT_GT(read.size(), 2 * kServerReceiveArea);
    read.resize(read.size() - 3);  // last block stays partial

    BlockCutter cutter;
    Recorder rec;
    const FeedResult r = cutter.Feed(read.data(), read.size(), 0, rec);
    EXPECT_EQ(r.blocks, blocks.size() - 1);
    EXPECT_EQ(r.leftover, blocks.back().size() - 3);
    ASSERT_EQ(rec.blocks.size(), blocks.size() - 1);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(rec.blocks[i], blocks[i]) << i;
}

TEST(BlockCutter, DiscardRestDropsTheRemainingBlocksOfTheRead)
{
    const Bytes a = MakeBlock(10, 1), b = MakeBlock(11, 2), c = MakeBlock(12, 3);
    const Bytes read = Concat({a, b, c});
    BlockCutter cutter;
    Recorder rec;
    rec.discardAfter = 1;  // the records of b could not be processed
    const FeedResult r = cutter.Feed(read.data(), read.size(), 0, rec);
    EXPECT_EQ(rec.blocks.size(), 2u);
    // Only c's bytes are dropped: b was delivered before it answered DiscardRest. The sum-failure
    // count stays 0 because no sum failed.
    EXPECT_EQ(r.discarded, c.size());
    EXPECT_EQ(cutter.Held(), 0u);
    EXPECT_EQ(cutter.SumFails(), 0u);
}

TEST(BlockCutter, HeaderFragmentsWaitForMoreBytes)
{
    const Bytes a = MakeBlock(3, 1);
    BlockCutter cutter;
    Recorder rec;
    // One byte per feed, one millisecond apart, so the header is built from single-byte fragments
    // and the 14-byte block completes well inside the expiry limit.
    for (size_t i = 0; i < a.size(); ++i) cutter.Feed(&a[i], 1, static_cast<uint32_t>(i), rec);
    ASSERT_EQ(rec.blocks.size(), 1u);
    EXPECT_EQ(rec.blocks[0], a);
    // A feed with no bytes delivers nothing, even with a null pointer.
    const FeedResult r = cutter.Feed(nullptr, 0, 100, rec);
    EXPECT_EQ(r.blocks, 0u);
}

}  // namespace
}  // namespace kovenet::wire
