// Payload records: exact byte layouts of every builder, writer bounds, identification parsing.
#include "wire/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/le.h"
#include "wire/rle.h"
#include "wire/walk.h"

namespace kovenet::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Length() counts the header too, so the payload is the bytes from offset 11 up to Length().
Bytes PayloadOf(const BlockWriter& w)
{
    return Bytes(w.Buffer() + kBlockHeaderSize, w.Buffer() + w.Length());
}

TEST(Records, CompactDataRecordLayout)
{
    uint8_t buf[64];
    BlockWriter w(buf, sizeof buf);
    const uint8_t data[] = {0x11, 0x22};
    ASSERT_EQ(w.AppendCompactDataRecord(0x0238, data, 2), AppendStatus::Ok);
    // The compact form packs the 24-bit offset into 3 little-endian bytes (0x000238 becomes 38 02
    // 00), then one type byte, a 2-byte length and the data: 6 + 2 = 8 bytes here.
    EXPECT_EQ(PayloadOf(w), (Bytes{0x38, 0x02, 0x00, 0xFE, 0x02, 0x00, 0x11, 0x22}));
    ASSERT_EQ(w.AppendCompactEncodedDataRecord(0xABCDEF, data, 2), AppendStatus::Ok);
    // The second record starts at 11 + 8 = 19. It differs from the first only in its type byte.
    EXPECT_EQ(Bytes(buf + 19, buf + 25), (Bytes{0xEF, 0xCD, 0xAB, 0xFC, 0x02, 0x00}));
}

TEST(Records, CompactFormRefusesWhatItCannotState)
{
    uint8_t buf[64];
    BlockWriter w(buf, sizeof buf);
    // Offsets above 24 bits and lengths above 16 bits cannot be written in the compact head. Both
    // are refused, and Length stays at the bare header. 0xFFFFFF, the largest 3-byte offset, is
    // accepted.
    EXPECT_EQ(w.AppendCompactDataRecord(0x1000000, nullptr, 0), AppendStatus::Refused);
    EXPECT_EQ(w.AppendCompactEncodedDataRecord(0, nullptr, 0x10000), AppendStatus::Refused);
    EXPECT_EQ(w.Length(), kBlockHeaderSize);
    EXPECT_EQ(w.AppendCompactDataRecord(0xFFFFFF, nullptr, 0), AppendStatus::Ok);
}

TEST(Records, StandardRecordLayouts)
{
    uint8_t buf[256];
    BlockWriter w(buf, sizeof buf);
    const uint8_t two[] = {0xA1, 0xA2};
    ASSERT_EQ(w.AppendReadRequest(0x0238, 3, 0xDEADBEEF), AppendStatus::Ok);
    ASSERT_EQ(w.AppendCompactRead(kTypeCompactReadEncoding, 0x3304, 4), AppendStatus::Ok);
    ASSERT_EQ(w.AppendWrite(0x0BC0, two, 2), AppendStatus::Ok);
    ASSERT_EQ(w.AppendSpecialRequest(3, two, 2), AppendStatus::Ok);
    ASSERT_EQ(w.AppendExtraData(kExtraTypeSerial, two, 2), AppendStatus::Ok);
    ASSERT_EQ(w.AppendDataRecord(0x0560, two, 2), AppendStatus::Ok);
    ASSERT_EQ(w.AppendEncodedDataRecord(0x0570, two, 2), AppendStatus::Ok);
    // The standard records use little-endian 32-bit words. A read request has type, offset and
    // size, then 0xDEADBEEF, then size zero bytes. A compact read and an encoded-data record each
    // write the type code they are given. A write puts its data right after three words. Data,
    // special and extra records put four zero bytes between the size word and the data.
    const Bytes expected = {
        0x01, 0, 0, 0, 0x38, 0x02, 0, 0, 3, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0,  // read, zeroed area
        0x01, 0x30, 0, 0, 0x04, 0x33, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,                      // compact read
        0x02, 0, 0, 0, 0xC0, 0x0B, 0, 0, 2, 0, 0, 0, 0xA1, 0xA2,                         // write
        0xAC, 0xAB, 0, 0, 0x03, 0x00, 0xFC, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2,   // special
        0xED, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2,                   // EXTRA_DATA
        0x01, 0, 0, 0, 0x60, 0x05, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2,             // data
        0x03, 0, 0, 0, 0x70, 0x05, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2,             // encoded data
    };
    EXPECT_EQ(PayloadOf(w), expected);
    // AppendCompactRead refuses the plain read-request type.
    EXPECT_EQ(w.AppendCompactRead(kTypeReadRequest, 0, 4), AppendStatus::Refused);
}

TEST(Records, WriterNeverPassesItsCapacity)
{
    // Every append is tried against every capacity; bytes beyond the capacity must stay untouched.
    const uint8_t data[40] = {};
    for (size_t cap = 0; cap < 80; ++cap) {
        // Sixteen guard bytes of 0x5A lie past the capacity handed to the writer. Appends that do
        // not fit must leave them untouched.
        Bytes area(cap + 16, 0x5A);
        BlockWriter w(area.data(), cap);
        w.AppendReadRequest(1, 20, 0);
        w.AppendWrite(2, data, 10);
        w.AppendIdentification("NAME", 0, 0x7159);
        w.AppendDataRecordForClient(3, data, 30, 3);
        w.AppendCompactDataRecord(4, data, 5);
        w.AppendExtraData(1, data, 2);
        const size_t len = w.Finish(0, 0);
        EXPECT_LE(len, cap);
        for (size_t i = cap; i < area.size(); ++i) ASSERT_EQ(area[i], 0x5A) << "cap " << cap << " byte " << i;
        // Below the 11-byte header, no block can be framed and Finish returns 0. Otherwise,
        // whichever appends fit must still yield a block that CheckBlock accepts.
        if (cap < kBlockHeaderSize) {
            EXPECT_EQ(len, 0u);
        } else {
            EXPECT_EQ(CheckBlock(area.data(), len).status, BlockStatus::Accepted) << cap;
        }
    }
}

TEST(Records, NoRoomLeavesTheBlockAsItWas)
{
    uint8_t buf[40];
    BlockWriter w(buf, sizeof buf);
    ASSERT_EQ(w.AppendReadRequest(0x0238, 4, 0), AppendStatus::Ok);  // 20 bytes
    // After the first request, 40 - 31 = 9 bytes remain, and a read of 10 needs 16 + 10 = 26. The
    // 0xFFFFFFFF-byte write must also be reported NoRoom, not wrap into an apparent fit.
    EXPECT_EQ(w.AppendReadRequest(0x0238, 10, 0), AppendStatus::NoRoom);
    EXPECT_EQ(w.AppendWrite(0, nullptr, 0xFFFFFFFFu), AppendStatus::NoRoom);
    EXPECT_EQ(w.Length(), 31u);
    EXPECT_EQ(w.Remaining(), 9u);
    EXPECT_EQ(w.Finish(7, 3), 31u);
    const BlockHeader h = ReadBlockHeader(buf);
    // Finish writes ulSize as the 20 payload bytes, not the block's 31, along with the time and
    // slot it is given.
    EXPECT_EQ(h.ulSize, 20u);
    EXPECT_EQ(h.ulTime, 7u);
    EXPECT_EQ(h.fUsed, 3);
}

TEST(Records, IdentificationRecordBytes)
{
    uint8_t buf[64];
    BlockWriter w(buf, sizeof buf);
    ASSERT_EQ(w.AppendIdentification("PC2", 0x04, 0x7159), AppendStatus::Ok);
    // After the type word (0x1002) and length 10, the data is the name, a zero, a zero, the
    // capability byte, a zero, then the version 0x7159 as 59 71 and a final zero.
    EXPECT_EQ(PayloadOf(w), (Bytes{0x02, 0x10, 0, 0, 10, 0, 0, 0, 0x50, 0x43, 0x32, 0x00, 0x00, 0x04, 0x00, 0x59,
                                   0x71, 0x00}));
}

TEST(Records, ParseIdentification)
{
    struct Case {
        const char* label;
        Bytes data;
        std::string name;
        bool hasVersion;
        uint16_t version;
        bool hasCapability;
        uint8_t capability;
    };
    // In these cases, the version comes from the two bytes before the last byte, and only when a
    // zero ends the name before them. The capability is the byte two before the version, and it is
    // taken at version 0x6476 but not at 0x6475.
    const Case cases[] = {
        {"PC2", {0x50, 0x43, 0x32, 0, 0, 0x04, 0, 0x59, 0x71, 0}, "PC2", true, 0x7159, true, 0x04},
        {"lowest version with capability", {'A', 0, 0, 0x03, 0, 0x76, 0x64, 0}, "A", true, 0x6476, true, 0x03},
        {"older client: capability byte not taken", {'B', 0, 0, 0x07, 0, 0x75, 0x64, 0}, "B", true, 0x6475, false, 0},
        {"no zero before version", {'C', 'D', 'E', 'F', 'G', 'H', 'I'}, "CDEFGHI", false, 0, false, 0},
        {"name fills the record", {'X', 'Y'}, "XY", false, 0, false, 0},
        {"version only, L = 4", {0, 0x59, 0x71, 0}, "", true, 0x7159, false, 0},
        {"empty", {}, "", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        const Identification id = ParseIdentification(c.data.data(), static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(std::string(id.name ? id.name : "", id.nameLength), c.name) << c.label;
        EXPECT_EQ(id.hasVersion, c.hasVersion) << c.label;
        EXPECT_EQ(id.version, c.version) << c.label;
        EXPECT_EQ(id.hasCapability, c.hasCapability) << c.label;
        EXPECT_EQ(id.capability, c.capability) << c.label;
    }
}

TEST(Records, FormatClientVersion)
{
    EXPECT_EQ(FormatClientVersion(0x7159), "7.159");
    EXPECT_EQ(FormatClientVersion(0x6476), "6.476");
    EXPECT_EQ(FormatClientVersion(0x0000), "0.000");
    // The top hex digit, a dot, then the lower three hex digits in upper case, so 0xAB0F gives
    // A.B0F.
    EXPECT_EQ(FormatClientVersion(0xAB0F), "A.B0F");
}

TEST(Records, SpecialNumberComplement)
{
    // The high half is the one's complement of the low half: ~0x0003 = 0xFFFC. A decode fails if
    // the top half is 0x0000 or 0xFFFD.
    EXPECT_EQ(EncodeSpecialNumber(3), 0xFFFC0003u);
    EXPECT_EQ(EncodeSpecialNumber(0), 0xFFFF0000u);
    EXPECT_TRUE(DecodeSpecialNumber(0xFFFC0003u).complementHolds);
    EXPECT_EQ(DecodeSpecialNumber(0xFFFC0003u).number, 3);
    EXPECT_FALSE(DecodeSpecialNumber(0x00000003u).complementHolds);
    EXPECT_FALSE(DecodeSpecialNumber(0xFFFD0003u).complementHolds);
}

TEST(Records, EventBlockBytes)
{
    const auto block = BuildEventBlock(kEventShutDown, kStateSimRunning, 7);
    // Two 18-byte data records give the header size 0x24 = 36. The time argument 7 becomes the
    // header time, and the slot byte stays 0.
    const Bytes expected = {
        0x24, 0, 0, 0, 0x07, 0, 0, 0, 0x20, 0x02, 0x00,                                  // header, sum 0x0220
        0x01, 0, 0, 0, 0x20, 0x33, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xCD, 0xAB,          // 0x3320 <- code
        0x01, 0, 0, 0, 0x0C, 0x33, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00,          // 0x330C <- state
    };
    EXPECT_EQ(Bytes(block.begin(), block.end()), expected);
}

// Records each read record and parses the single identification it is given, counting calls so
// that a duplicate identification would show.
struct Collect : ClientPayloadVisitor {
    std::vector<ReadRecord> reads;
    Identification id;
    int identifications = 0;
    void OnRead(const ReadRecord& r) override { reads.push_back(r); }
    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        ++identifications;
        id = ParseIdentification(data, length);
    }
};

TEST(Records, IdentificationBlockEndsWithTheStatusReadOnce)
{
    const BaseRead withStatus[] = {{0x3304, 4}, {kOffsetStatus, kStatusSize}};
    const BaseRead withoutStatus[] = {{0x3304, 4}};
    struct Case {
        const BaseRead* reads;
        size_t count;
    };
    // Whether the caller lists the status read, omits it or passes no reads at all, the block must
    // end with exactly one status read. That gives 2, 2 and 1 reads.
    const Case cases[] = {{withStatus, 2}, {withoutStatus, 1}, {nullptr, 0}};
    for (const Case& c : cases) {
        uint8_t buf[200];
        const size_t len = BuildIdentificationBlock(buf, sizeof buf, "PC2", 0x04, 0x7159, c.reads, c.count);
        ASSERT_GT(len, 0u);
        const BlockHeader h = ReadBlockHeader(buf);
        EXPECT_EQ(h.ulTime, 0u);
        EXPECT_EQ(h.fUsed, 0);
        EXPECT_EQ(CheckBlock(buf, len).status, BlockStatus::Accepted);

        Collect v;
        const WalkResult r = WalkClientPayload(buf + kBlockHeaderSize, len - kBlockHeaderSize, v);
        EXPECT_EQ(r.status, WalkStatus::End);
        EXPECT_EQ(v.identifications, 1);
        EXPECT_EQ(std::string(v.id.name, v.id.nameLength), "PC2");
        const size_t expectedReads = c.count == 0 ? 1 : 2;
        ASSERT_EQ(v.reads.size(), expectedReads);
        // Each base read comes back typed as kTypeCompactReadHeaders, whatever type the caller's
        // list implied.
        for (const ReadRecord& rd : v.reads) EXPECT_EQ(rd.type, kTypeCompactReadHeaders);
        EXPECT_EQ(v.reads.back().offset, kOffsetStatus);
        EXPECT_EQ(v.reads.back().size, kStatusSize);
        EXPECT_EQ(v.reads.front().offset, c.count > 0 ? 0x3304u : kOffsetStatus);
    }
    uint8_t small[30];
    // A 30-byte area cannot hold the whole identification block, so nothing is built and 0 is
    // returned.
    EXPECT_EQ(BuildIdentificationBlock(small, sizeof small, "PC2", 0, 0x7159, withStatus, 2), 0u);
}

struct DataCollect : ServerPayloadVisitor {
    std::vector<DataRecord> records;
    void OnData(const DataRecord& r) override { records.push_back(r); }
};

TEST(Records, DataRecordForClientPicksTheForm)
{
    Bytes zeros(64, 0);
    Bytes mixed;
    // Since 13 is odd, i * 13 + 1 gives 64 distinct byte values with no repeats, so this buffer
    // cannot be shortened by the run-length encoder, while the 64 zeros can.
    for (int i = 0; i < 64; ++i) mixed.push_back(static_cast<uint8_t>(i * 13 + 1));
    struct Case {
        const char* label;
        uint8_t capability;
        uint32_t offset;
        const Bytes* data;
        size_t room;  // capacity beyond the block header
        bool encoded;
        bool compact;
    };
    const Case cases[] = {
        {"no capability: plain", 0, 0x0238, &zeros, 200, false, false},
        {"encoding only", kCapabilityEncoding, 0x0238, &zeros, 200, true, false},
        {"compact and encoded", kCapabilityEncoding | kCapabilityCompact, 0x0238, &zeros, 200, true, true},
        {"compact, not shorter", kCapabilityCompact, 0x0238, &mixed, 200, false, true},
        {"offset too high for compact", kCapabilityCompact, 0x1000000, &zeros, 200, true, false},
        {"no room for the encoder's slack", 3, 0x0238, &zeros, 6 + 64 + 1, false, true},
    };
    for (const Case& c : cases) {
        Bytes buf(kBlockHeaderSize + c.room);
        BlockWriter w(buf.data(), buf.size());
        ASSERT_EQ(w.AppendDataRecordForClient(c.offset, c.data->data(), static_cast<uint32_t>(c.data->size()),
                                              c.capability),
                  AppendStatus::Ok)
            << c.label;
        const size_t len = w.Finish(1, 0);
        DataCollect v;
        const WalkResult r = WalkServerPayload(buf.data() + kBlockHeaderSize, len - kBlockHeaderSize, v);
        EXPECT_EQ(r.status, WalkStatus::End) << c.label;
        ASSERT_EQ(v.records.size(), 1u) << c.label;
        const DataRecord& d = v.records[0];
        EXPECT_EQ(d.offset, c.offset) << c.label;
        EXPECT_EQ(d.encoded, c.encoded) << c.label;
        EXPECT_EQ(d.compact, c.compact) << c.label;
        Bytes back(c.data->size());
        // Encoded records are expanded into an area of the original size, so they can be compared
        // byte for byte with the source.
        if (d.encoded) {
            back.resize(RleDecode(d.data, d.size, back.data(), back.size()));
        } else {
            back.assign(d.data, d.data + d.size);
        }
        EXPECT_EQ(back, *c.data) << c.label;
    }
}

}  // namespace
}  // namespace kovenet::wire
