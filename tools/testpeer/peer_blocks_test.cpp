// The peer's blocks: what it sends must be what a client's walker reads back, and what it
// records of a client's stream must be exactly the client's bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/testpeer/peer_blocks.h"
#include "wire/le.h"
#include "wire/records.h"
#include "wire/rle.h"

namespace kovenet::testpeer {
namespace {

using namespace kovenet::wire;

// Collects each data record of a server payload with its bytes decoded, plus whether it was
// encoded or compact.
struct Collect : ServerPayloadVisitor {
    struct Got {
        uint32_t offset;
        std::vector<uint8_t> bytes;  // decoded
        bool encoded;
        bool compact;
    };
    void OnData(const DataRecord& r) override
    {
        // 0x10000 bytes is room for any record the tests build; n shrinks the buffer to the
        // decoded length.
        std::vector<uint8_t> bytes(0x10000);
        size_t n = r.size;
        if (r.encoded)
            n = RleDecode(r.data, r.size, bytes.data(), bytes.size());
        else
            std::copy(r.data, r.data + r.size, bytes.begin());
        bytes.resize(n);
        got.push_back({r.offset, bytes, r.encoded, r.compact});
    }
    std::vector<Got> got;
};

// Also expects the walk to reach End, so every payload a test passes must be valid to its last
// byte.
std::vector<Collect::Got> Walk(std::vector<uint8_t> payload)
{
    Collect c;
    const WalkResult r = WalkServerPayload(payload.data(), payload.size(), c);
    EXPECT_EQ(r.status, WalkStatus::End);
    return c.got;
}

TEST(PeerBlocks, EveryFormDecodesToTheSameData)
{
    // Covers a single plain byte, the escape byte, data that shrinks, data that does not, and a
    // long run of the escape byte.
    const std::vector<std::vector<uint8_t>> samples = {
        {0x01},
        {0xAA},                                    // the escape byte alone
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},      // shrinks
        {0x01, 0xAA, 0x02, 0x03, 0x04, 0x05, 0x06}, // does not shrink
        std::vector<uint8_t>(300, 0xAA),
    };
    // Each of the four forms with each of the five samples, twenty records in all, must decode to
    // the same bytes at the same offset.
    for (DataForm form : {DataForm::Standard, DataForm::Encoded, DataForm::Compact, DataForm::CompactEncoded}) {
        for (const auto& bytes : samples) {
            std::vector<uint8_t> payload;
            ASSERT_TRUE(AppendDataItem(payload, DataItem{0x0238, bytes, form}, nullptr));
            const auto got = Walk(payload);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].offset, 0x0238u);
            EXPECT_EQ(got[0].bytes, bytes) << static_cast<int>(form);
            // The walker's encoded and compact flags must match the form asked for.
            EXPECT_EQ(got[0].encoded, form == DataForm::Encoded || form == DataForm::CompactEncoded);
            EXPECT_EQ(got[0].compact, form == DataForm::Compact || form == DataForm::CompactEncoded);
        }
    }
    // The worked example of a compact record: 38 02 00 FE 02 00 and the data.
    std::vector<uint8_t> payload;
    ASSERT_TRUE(AppendDataItem(payload, DataItem{0x0238, {0x11, 0x22}, DataForm::Compact}, nullptr));
    EXPECT_EQ(payload, (std::vector<uint8_t>{0x38, 0x02, 0x00, 0xFE, 0x02, 0x00, 0x11, 0x22}));
    std::string error;
    // 0x1000000 does not fit the 3-byte compact offset, so the call fails with a message and the
    // 8-byte payload stays as it was.
    EXPECT_FALSE(AppendDataItem(payload, DataItem{0x1000000, {1}, DataForm::Compact}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(payload.size(), 8u);
}

TEST(PeerBlocks, FramedBlocksPassOrFailTheClientCheckAsAsked)
{
    // The event payload is itself a valid server payload of two data records, the first at
    // kOffsetEventCode carrying the code.
    const std::vector<uint8_t> payload = EventPayload(kEventServerClosing, kStateModuleClosing);
    ASSERT_EQ(payload.size(), kEventPayloadSize);
    // The sequence comes back as ulTime and fUsed as given.
    const auto good = FrameBlock(payload, 7, 0x80, false);
    EXPECT_EQ(CheckBlock(good.data(), good.size()).status, BlockStatus::Accepted);
    const BlockHeader h = ReadBlockHeader(good.data());
    EXPECT_EQ(h.ulTime, 7u);
    EXPECT_EQ(h.fUsed, 0x80);
    const auto bad = FrameBlock(payload, 7, 0, true);
    EXPECT_EQ(CheckBlock(bad.data(), bad.size()).status, BlockStatus::SumError);
    // A bad sum changes only the header; the payload bytes are the same.
    EXPECT_TRUE(std::equal(good.begin() + kBlockHeaderSize, good.end(), bad.begin() + kBlockHeaderSize));
    const auto got = Walk(payload);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].offset, kOffsetEventCode);
    EXPECT_EQ(LoadU16(got[0].bytes.data()), kEventServerClosing);
}

std::vector<uint8_t> IdentificationBlock()
{
    // Two base reads; the builder's block then holds four records in all, the last reading
    // kOffsetStatus.
    const BaseRead reads[] = {{0x3364, 2}, {0xB000, 2048}};
    std::vector<uint8_t> block(512);
    block.resize(BuildIdentificationBlock(block.data(), block.size(), "PC2", 0, 0x7159, reads, 2));
    return block;
}

TEST(PeerBlocks, ClientBlockRecordsKeepTheirExactBytes)
{
    std::vector<uint8_t> block = IdentificationBlock();
    ASSERT_FALSE(block.empty());
    const PeerBlock b = DecodeClientBlock(block.data(), block.size());
    EXPECT_TRUE(b.sumOk);
    EXPECT_EQ(b.walk, WalkStatus::End);
    ASSERT_EQ(b.records.size(), 4u);
    EXPECT_EQ(b.records[0].type, kTypeIdentification);
    // "PC2" padded with zeros, then 0x7159 little-endian as 59 71, then a zero.
    EXPECT_EQ(b.records[0].data, (std::vector<uint8_t>{'P', 'C', '2', 0, 0, 0, 0, 0x59, 0x71, 0}));
    EXPECT_EQ(b.records[1].type, kTypeCompactReadHeaders);
    EXPECT_EQ(b.records[2].offset, 0xB000u);
    EXPECT_EQ(b.records[2].size, 2048u);
    EXPECT_EQ(b.records[3].offset, kOffsetStatus);
    // The records' raw bytes put back together are the payload.
    std::vector<uint8_t> joined;
    for (const auto& r : b.records)
        joined.insert(joined.end(), r.raw.begin(), r.raw.end());
    EXPECT_EQ(joined, std::vector<uint8_t>(block.begin() + kBlockHeaderSize, block.end()));

    // A wrong sum is recorded, not hidden; a record the server would not take is kept whole.
    block[8] ^= 1;
    EXPECT_FALSE(DecodeClientBlock(block.data(), block.size()).sumOk);
    // A 16-byte header and one data byte, 17 in all, that the walker will not take; the whole
    // record must come back as one leftover record.
    std::vector<uint8_t> odd = FrameBlock({0xED, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x42}, 0, 0, false);
    const PeerBlock o = DecodeClientBlock(odd.data(), odd.size());
    EXPECT_NE(o.walk, WalkStatus::End);
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records[0].type, kTypeExtraData);
    EXPECT_EQ(o.records[0].raw.size(), 17u);
}

TEST(PeerBlocks, StreamCutterJoinsSplitsAndKeepsBadBlocks)
{
    const auto a = IdentificationBlock();
    // A write block framed with a bad sum, to show the cutter keeps it.
    auto b = FrameBlock({2, 0, 0, 0, 0, 0x50, 0, 0, 2, 0, 0, 0, 0x11, 0x22}, 0, 3, true);
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // Cuts fall inside the first header, at the block boundary, inside the second header and one
    // byte before the end; every split must give the same two blocks with nothing left held.
    for (size_t cut : {size_t{1}, size_t{10}, size_t{11}, a.size(), a.size() + 5, stream.size() - 1}) {
        StreamCutter cutter;
        std::vector<std::vector<uint8_t>> out;
        cutter.Feed(stream.data(), cut, out);
        cutter.Feed(stream.data() + cut, stream.size() - cut, out);
        ASSERT_EQ(out.size(), 2u) << cut;
        EXPECT_EQ(out[0], a);
        EXPECT_EQ(out[1], b);
        EXPECT_EQ(cutter.Held(), 0u);
    }
    // A header claiming more than a receiver can hold is dropped, not waited for forever.
    StreamCutter small(64);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> huge(20, 0);
    StoreU32(huge.data(), 1000);
    small.Feed(huge.data(), huge.size(), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(small.Held(), 0u);
    EXPECT_EQ(small.Dropped(), 20u);
}

TEST(PeerBlocks, AnswersComeFromTheImageInTheClientsForms)
{
    // A 64 KB image with two bytes at 0x0238 and a 0x2000-byte pattern at 0x4000 that makes each
    // piece's place checkable.
    std::vector<uint8_t> image(0x10000);
    image[0x0238] = 0x12;
    image[0x0239] = 0x34;
    for (size_t i = 0; i < 0x2000; ++i)
        image[0x4000 + i] = static_cast<uint8_t>(i * 7);

    // Standard read request first: no capability announced, so plain 16-byte records.
    std::vector<uint8_t> payload(32, 0);
    StoreU32(payload.data(), kTypeReadRequest);
    StoreU32(payload.data() + 4, 0x0238);
    StoreU32(payload.data() + 8, 2);
    // The first 18 bytes of the zeroed buffer: the 16-byte read header and the 2 bytes after it.
    auto req = FrameBlock(std::vector<uint8_t>(payload.begin(), payload.begin() + 18), 0, 1, false);
    uint8_t capability = 0;
    auto answers = AnswerReads(DecodeClientBlock(req.data(), req.size()), image, capability);
    ASSERT_EQ(answers.size(), 1u);
    auto got = Walk(answers[0]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].compact);
    EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x12, 0x34}));

    // After an identification block (0x7001 reads) the forms are compact; a read past the image
    // gets the part that exists and a size-0 record; a large read is split over blocks that
    // each stay within the limit.
    std::vector<uint8_t> block(256);
    const BaseRead reads[] = {{0x0238, 2}, {0x4000, 0x2000}, {0xFFFE, 4}};
    block.resize(BuildIdentificationBlock(block.data(), block.size(), "PC2", 0, 0x7159, reads, 3));
    // capability carries over from the first call; maxPayload 0x1000 forces the 0x2000-byte read
    // over more than one block.
    answers = AnswerReads(DecodeClientBlock(block.data(), block.size()), image, capability, 0x1000);
    EXPECT_EQ(capability & kCapabilityCompact, kCapabilityCompact);
    ASSERT_GE(answers.size(), 2u);
    std::vector<uint8_t> at4000;
    std::vector<Collect::Got> all;
    for (const auto& p : answers) {
        EXPECT_LE(p.size(), 0x1000u);
        for (auto& g : Walk(p))
            all.push_back(g);
    }
    for (const auto& g : all) {
        EXPECT_TRUE(g.compact);
        // Pieces of the 0x4000 read must arrive in order and back to back, each one starting where
        // the previous one ended.
        if (g.offset >= 0x4000 && g.offset < 0x6000) {
            EXPECT_EQ(g.offset, 0x4000 + at4000.size());
            at4000.insert(at4000.end(), g.bytes.begin(), g.bytes.end());
        }
    }
    EXPECT_EQ(at4000, std::vector<uint8_t>(image.begin() + 0x4000, image.begin() + 0x6000));
    auto find = [&](uint32_t offset) {
        return std::find_if(all.begin(), all.end(), [&](const Collect::Got& g) { return g.offset == offset; });
    };
    ASSERT_NE(find(0xFFFE), all.end());
    EXPECT_EQ(find(0xFFFE)->bytes.size(), 2u);
    ASSERT_NE(find(0x10000), all.end());
    EXPECT_TRUE(find(0x10000)->bytes.empty());
    // The builder's status read is answered as well.
    ASSERT_NE(find(kOffsetStatus), all.end());
}

}  // namespace
}  // namespace kovenet::testpeer
