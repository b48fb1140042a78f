// Block framing: header, sum and the client's acceptance check.
#include "wire/block.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"

namespace kovenet::wire {

uint16_t BlockSum(const uint8_t* payload, size_t length)
{
    // Any accumulator wider than 16 bits wraps at a multiple of 65536, so truncating once at
    // the end is exact. Eight bytes are added at a time as four 16-bit lanes (even and odd
    // bytes); a lane gains at most 2 * 255 per word, so 128 words cannot carry out of it.
    uint32_t sum = 0;
    size_t i = 0;
    constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    while (length - i >= 8) {
        size_t words = (length - i) / 8;
        if (words > 128) words = 128;
        uint64_t lanes = 0;
        for (size_t w = 0; w < words; ++w, i += 8) {
            uint64_t x;
            std::memcpy(&x, payload + i, sizeof x);
            lanes += (x & kLowBytes) + ((x >> 8) & kLowBytes);
        }
        sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                     (lanes >> 48));
    }
    for (; i < length; ++i) sum += payload[i];
    return static_cast<uint16_t>(sum);
}

BlockHeader ReadBlockHeader(const uint8_t* block)
{
    BlockHeader h;
    h.ulSize = LoadU32(block);
    h.ulTime = LoadU32(block + 4);
    h.uSum = LoadU16(block + 8);
    h.fUsed = block[10];
    return h;
}

void WriteBlockHeader(uint8_t* block, const BlockHeader& header)
{
    StoreU32(block, header.ulSize);
    StoreU32(block + 4, header.ulTime);
    StoreU16(block + 8, header.uSum);
    block[10] = header.fUsed;
}

void MakeBlockHeader(uint8_t* block, uint32_t payloadLen, uint32_t time, uint8_t slot)
{
    BlockHeader h;
    h.ulSize = payloadLen;
    h.ulTime = time;
    h.uSum = BlockSum(block + kBlockHeaderSize, payloadLen);
    h.fUsed = slot;
    WriteBlockHeader(block, h);
}

BlockCheck CheckBlock(const uint8_t* block, size_t receivedLen)
{
    BlockCheck c;
    c.receivedLength = receivedLen;
    if (receivedLen < kBlockHeaderSize) {
        // No size field to judge by; the header alone is the least a block can be.
        c.status = BlockStatus::TooShort;
        c.expectedLength = kBlockHeaderSize;
        return c;
    }
    const BlockHeader h = ReadBlockHeader(block);
    c.expectedLength = static_cast<uint64_t>(h.ulSize) + kBlockHeaderSize;
    c.expectedSum = h.uSum;
    // The sum never runs past the bytes actually held, whatever ulSize claims.
    const size_t held = receivedLen - kBlockHeaderSize;
    const size_t summed = static_cast<size_t>(std::min<uint64_t>(h.ulSize, held));
    c.actualSum = BlockSum(block + kBlockHeaderSize, summed);
    if (c.receivedLength < c.expectedLength) {
        c.status = BlockStatus::TooShort;
    } else if (c.actualSum != c.expectedSum) {
        c.status = BlockStatus::SumError;
    } else {
        c.status = BlockStatus::Accepted;
        c.payloadLength = held;
    }
    return c;
}

uint32_t BlockSizeGuide(int64_t maximumBlock)
{
    // Clamp before doubling so a huge setting cannot overflow.
    const int64_t clamped = std::clamp<int64_t>(maximumBlock, 0, kBlockSizeGuideMax);
    return static_cast<uint32_t>(std::clamp<int64_t>(clamped * 2, kBlockSizeGuideMin, kBlockSizeGuideMax));
}

}  // namespace kovenet::wire
