// Block framing: sum, header layout, the client's block check, block-size guide.
#include "wire/block.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/le.h"

namespace kovenet::wire {
namespace {

// The payload is copied in before MakeBlockHeader runs because that call gets only the block start
// and the payload size, yet the header it writes carries the payload's sum (0x0102 for {1, 2,
// 0xFF} in MakeBlockHeaderLayout), so the payload bytes must already sit behind the header.
std::vector<uint8_t> MakeBlock(const std::vector<uint8_t>& payload, uint32_t time = 0, uint8_t slot = 0)
{
    std::vector<uint8_t> block(kBlockHeaderSize + payload.size());
    std::copy(payload.begin(), payload.end(), block.begin() + kBlockHeaderSize);
    MakeBlockHeader(block.data(), static_cast<uint32_t>(payload.size()), time, slot);
    return block;
}

// The expected values are the plain byte sum cut to 16 bits: {1, 2, 0xFF} gives 1 + 2 + 255 = 258
// = 0x0102, and 300 bytes of 0xFF give 76500 - 65536 = 10964.
TEST(BlockSum, Examples)
{
    struct Case {
        std::vector<uint8_t> payload;
        uint16_t sum;
    };
    const Case cases[] = {
        {{}, 0},
        {{0x01, 0x02, 0xFF}, 0x0102},
        {std::vector<uint8_t>(300, 0xFF), 10964},
        {std::vector<uint8_t>(257, 0xFF), 0xFFFF},  // 65535: just below the wrap
        {std::vector<uint8_t>(258, 0xFF), 254},     // 65790 wraps at 65536
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockSum(c.payload.data(), c.payload.size()), c.sum) << "length " << c.payload.size();
    }
}

TEST(BlockSum, AllOnesAtManyLengthsWrapExactly)
{
    // Lengths around word and chunk boundaries, with the largest byte value everywhere.
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 1023, 1024, 1025, 1031, 2048, 4099, 70000};
    for (size_t n : lengths) {
        const std::vector<uint8_t> payload(n, 0xFF);
        // The reference is n * 255 taken mod 65536; for n = 70000 that is 17850000 - 272 * 65536 =
        // 24208.
        EXPECT_EQ(BlockSum(payload.data(), n), static_cast<uint16_t>((n * 255) % 65536)) << n;
        // The same bytes from an odd address.
        std::vector<uint8_t> shifted(n + 1, 0xFF);
        // The leading byte lies outside the summed range. Giving it a value unlike the rest makes
        // a sum that was shifted one byte back come out 255 short, so it would not match.
        shifted[0] = 0;
        EXPECT_EQ(BlockSum(shifted.data() + 1, n), static_cast<uint16_t>((n * 255) % 65536)) << n;
    }
}

TEST(BlockHeader, MakeBlockHeaderLayout)
{
    const std::vector<uint8_t> block = MakeBlock({0x01, 0x02, 0xFF}, 0x12345678, 5);
    const std::vector<uint8_t> header(block.begin(), block.begin() + kBlockHeaderSize);
    // The layout is a 4-byte little-endian size (3), a 4-byte little-endian time, a 2-byte
    // little-endian sum (0x0102 gives 02 01) and one slot byte, 11 bytes in all.
    EXPECT_EQ(header, (std::vector<uint8_t>{0x03, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0x05}));

    const BlockHeader h = ReadBlockHeader(block.data());
    EXPECT_EQ(h.ulSize, 3u);
    EXPECT_EQ(h.ulTime, 0x12345678u);
    EXPECT_EQ(h.uSum, 0x0102);
    EXPECT_EQ(h.fUsed, 5);
}

TEST(CheckBlock, AcceptsEmptyPayload)
{
    const std::vector<uint8_t> block = MakeBlock({});
    const BlockCheck c = CheckBlock(block.data(), block.size());
    EXPECT_EQ(c.status, BlockStatus::Accepted);
    EXPECT_EQ(c.payloadLength, 0u);
    // With no payload, the expected length is the header alone: 11 bytes.
    EXPECT_EQ(c.expectedLength, 11u);
}

TEST(CheckBlock, ReportsDetailValues)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t receivedLen;
        BlockStatus status;
        uint64_t expectedLength;
        uint16_t actualSum;
        uint16_t expectedSum;
    };
    std::vector<uint8_t> good = MakeBlock({1, 2, 3, 4, 5});
    std::vector<uint8_t> badSum = good;
    // Byte 8 is the low byte of the stored sum. Flipping its low bit turns 15 (1 + 2 + 3 + 4 + 5)
    // into 14, while the payload still sums to 15.
    badSum[8] ^= 0x01;
    std::vector<uint8_t> truncated = good;
    truncated.resize(14);  // header + 3 of 5 payload bytes
    std::vector<uint8_t> huge = good;
    // The length is taken in 64 bits: 0xFFFFFFFF + 11 = 0x10000000A. It does not wrap to 10, which
    // would make a 16-byte buffer look complete.
    StoreU32(huge.data(), 0xFFFFFFFFu);  // must not wrap to a small expected length
    std::vector<uint8_t> longer = good;
    longer.push_back(0x77);

    // For the truncated block, only the held payload bytes 1 + 2 + 3 = 6 are summed. A buffer
    // shorter than the header reports 11 expected and both sums as 0, because no header was read.
    const Case cases[] = {
        {"accepted", good, good.size(), BlockStatus::Accepted, 16, 15, 15},
        {"sum differs", badSum, badSum.size(), BlockStatus::SumError, 16, 15, 14},
        {"too short sums held bytes only", truncated, truncated.size(), BlockStatus::TooShort, 16, 6, 15},
        {"huge size", huge, huge.size(), BlockStatus::TooShort, 0x10000000Aull, 15, 15},
        {"extra bytes beyond ulSize", longer, longer.size(), BlockStatus::Accepted, 16, 15, 15},
        {"fewer bytes than a header", good, 5, BlockStatus::TooShort, 11, 0, 0},
    };
    for (const Case& c : cases) {
        // Exact-size copy so that any read past receivedLen is caught by the sanitizer.
        std::vector<uint8_t> held(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.receivedLen));
        const BlockCheck r = CheckBlock(held.data(), held.size());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.receivedLength, c.receivedLen) << c.name;
        EXPECT_EQ(r.expectedLength, c.expectedLength) << c.name;
        EXPECT_EQ(r.actualSum, c.actualSum) << c.name;
        EXPECT_EQ(r.expectedSum, c.expectedSum) << c.name;
    }
}

TEST(CheckBlock, AcceptedPayloadIsEverythingAfterTheHeader)
{
    std::vector<uint8_t> block = MakeBlock({9, 9});
    block.push_back(0);
    // payloadLength counts every received byte after the header, here 2 + 1 = 3, not the ulSize of
    // 2.
    EXPECT_EQ(CheckBlock(block.data(), block.size()).payloadLength, 3u);
}

// The guide doubles the setting and clamps it to 1024..32512. 600 gives 1200 and 16256 gives
// exactly 32512. 100 and -5 are raised to 1024, and 20000 (40000) is lowered to 32512. The 47-bit
// setting must clamp, not overflow, when doubled.
TEST(BlockSizeGuide, DoublesAndClamps)
{
    struct Case {
        int64_t setting;
        uint32_t guide;
    };
    const Case cases[] = {
        {4096, 8192}, {100, 1024}, {512, 1024}, {600, 1200}, {16256, 32512},
        {20000, 32512}, {-5, 1024}, {0x7FFFFFFFFFFFll, 32512},
    };
    for (const Case& c : cases) EXPECT_EQ(BlockSizeGuide(c.setting), c.guide) << c.setting;
}

}  // namespace
}  // namespace kovenet::wire
