// Block framing: the 11-byte PREQ header, its payload sum, size limits and the client's block check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr size_t kBlockHeaderSize = 11;
constexpr size_t kRecordHeaderSize = 16;
// Room a record needs beyond its data when deciding whether it still fits a block.
constexpr size_t kRecordOverhead = kRecordHeaderSize + kBlockHeaderSize;  // 27

constexpr size_t kServerReceiveArea = 0x7F00;  // bytes of one client's blocks held until complete
constexpr size_t kServerMaxPayload = 0x7F00;
constexpr size_t kServerBufferSize = 32552;
constexpr size_t kServerBufferCount = 16;
constexpr size_t kClientReceiveBuffer = 0x1F000;

constexpr uint32_t kDefaultMaximumBlock = 4096;
constexpr uint32_t kBlockSizeGuideMin = 1024;
constexpr uint32_t kBlockSizeGuideMax = 32512;

// Log texts of block framing; printed unchanged by the layers that report them.
constexpr const char kTextSizeTooSmall[] = "  --> Size incorrect: too small!";
constexpr const char kTextSumcheckError[] = "  --> Sumcheck error!";
constexpr const char kTextSizeDetail[] = "Size Act=%d Exp=%d, Sum Act=%d, Exp=%d";
constexpr const char kTextGetRecvBadLength[] = "GetRecv() bad length, flushing %d";
constexpr const char kTextZeroSizeOrSumfail[] = "ProcessRq: zero size or sumfail! (SumFails now = %d)\r\n";
constexpr const char kTextSumcheckOrLengthFails[] =
    "**** ERROR! Sumcheck or length fails on received socket %d block, len=%d (time=%d)";
constexpr const char kTextPreviousWasPartial[] = "****        (N.B. Previous block was only partial)";
constexpr const char kTextBlockDataWasted[] = "**** Block data wasted at end: %d bytes";
constexpr const char kTextTotalSumcheckErrors[] =
    "   Total number of received blocks having sumcheck errors = %d\r\n";
constexpr const char kTextBlocksizeGuide[] = "Blocksize guide = %d (double allowed)";

struct BlockHeader {
    uint32_t ulSize = 0;
    uint32_t ulTime = 0;
    uint16_t uSum = 0;
    uint8_t fUsed = 0;
};

uint16_t BlockSum(const uint8_t* payload, size_t length);

// Caller guarantees kBlockHeaderSize readable bytes.
BlockHeader ReadBlockHeader(const uint8_t* block);
void WriteBlockHeader(uint8_t* block, const BlockHeader& header);

// The payload must already be in place at block + kBlockHeaderSize.
void MakeBlockHeader(uint8_t* block, uint32_t payloadLen, uint32_t time, uint8_t slot);

enum class BlockStatus : uint8_t { Accepted, TooShort, SumError };

// Values for kTextSizeDetail, plus the payload length handed on when accepted.
struct BlockCheck {
    BlockStatus status = BlockStatus::TooShort;
    uint64_t receivedLength = 0;
    uint64_t expectedLength = 0;  // ulSize + 11
    uint16_t actualSum = 0;
    uint16_t expectedSum = 0;
    size_t payloadLength = 0;  // received length - 11, only when Accepted
};

BlockCheck CheckBlock(const uint8_t* block, size_t receivedLen);

// Twice the MaximumBlock setting, held to the range the server can assemble.
uint32_t BlockSizeGuide(int64_t maximumBlock);

}  // namespace kovenet::wire
