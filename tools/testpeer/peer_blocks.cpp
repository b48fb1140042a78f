// Test peer blocks: outgoing data and event blocks, incoming client blocks taken apart, auto answers.
#include "tools/testpeer/peer_blocks.h"

#include <algorithm>

#include "wire/le.h"
#include "wire/records.h"
#include "wire/rle.h"

namespace kovenet::testpeer {

using namespace kovenet::wire;

// Empty input skips the encoder and returns an empty vector; a zero result from the encoder is
// taken to mean it did not shrink the input.
std::vector<uint8_t> EncodeAlways(const std::vector<uint8_t>& bytes)
{
    // kRleOutputSlack gives the encoder room beyond the input size.
    std::vector<uint8_t> out(bytes.size() + kRleOutputSlack);
    const size_t n = bytes.empty() ? 0 : RleEncodeBytes(bytes.data(), bytes.size(), out.data());
    if (n != 0) {
        out.resize(n);
        return out;
    }
    // Not shorter: every byte as a literal, the escape byte as a run of one.
    out.clear();
    for (uint8_t b : bytes) {
        if (b == kRleEscape) {
            // Example: {0x01, kRleEscape, 0x02} becomes {0x01, kRleEscape, kRleEscape, 0, 0x02}.
            out.insert(out.end(), {kRleEscape, kRleEscape, 0});
        } else {
            out.push_back(b);
        }
    }
    return out;
}

bool AppendDataItem(std::vector<uint8_t>& payload, const DataItem& item, std::string* error)
{
    // The four forms split into two independent flags: encoded or not, compact or not.
    const bool encoded = item.form == DataForm::Encoded || item.form == DataForm::CompactEncoded;
    const bool compact = item.form == DataForm::Compact || item.form == DataForm::CompactEncoded;
    const std::vector<uint8_t> body = encoded ? EncodeAlways(item.bytes) : item.bytes;
    // The limits apply to the body after encoding, so an encoded form can fail for data whose raw
    // size would fit, and the other way round.
    if (compact && (item.offset >= kCompactOffsetLimit || body.size() > kCompactSizeLimit)) {
        if (error)
            *error = "a compact record needs an offset below 0x1000000 and at most 65535 data bytes";
        return false;
    }
    // Keeps the size and the size with its header within the 32-bit fields.
    if (body.size() > UINT32_MAX - kRecordHeaderSize) {
        if (error)
            *error = "record too long";
        return false;
    }
    const size_t header = compact ? kCompactHeaderSize : kRecordHeaderSize;
    std::vector<uint8_t> rec(header + body.size());
    if (compact) {
        // Compact header, as in the worked example 38 02 00 FE 02 00: a 3-byte little-endian
        // offset, the form byte, then a 2-byte size.
        StoreU24(rec.data(), item.offset);
        rec[3] = encoded ? kCompactEncodedData : kCompactData;
        StoreU16(rec.data() + 4, static_cast<uint16_t>(body.size()));
    } else {
        // Standard header: four 32-bit words for type, offset, size and a zero.
        StoreU32(rec.data(), encoded ? kTypeEncodedData : kTypeData);
        StoreU32(rec.data() + 4, item.offset);
        StoreU32(rec.data() + 8, static_cast<uint32_t>(body.size()));
        StoreU32(rec.data() + 12, 0);
    }
    std::copy(body.begin(), body.end(), rec.begin() + static_cast<std::ptrdiff_t>(header));
    // payload is only changed here, after every check, so a false return leaves it as it was.
    payload.insert(payload.end(), rec.begin(), rec.end());
    return true;
}

// The payload is placed first so MakeBlockHeader can build the header over the bytes already in
// place.
std::vector<uint8_t> FrameBlock(const std::vector<uint8_t>& payload, uint32_t sequence, uint8_t fUsed, bool badSum)
{
    std::vector<uint8_t> block(kBlockHeaderSize + payload.size());
    std::copy(payload.begin(), payload.end(), block.begin() + kBlockHeaderSize);
    MakeBlockHeader(block.data(), static_cast<uint32_t>(payload.size()), sequence, fUsed);
    if (badSum)
        StoreU16(block.data() + 8, static_cast<uint16_t>(LoadU16(block.data() + 8) + 1));
    return block;
}

std::vector<uint8_t> EventPayload(uint16_t code, uint16_t state)
{
    const auto block = BuildEventBlock(code, state, 0);
    // Only the payload is kept; FrameBlock can put a new header on it with any sequence and sum.
    return std::vector<uint8_t>(block.begin() + kBlockHeaderSize, block.end());
}

bool PeerRecord::IsRead() const
{
    // Any of the four read record types counts as a read; AnswerReads answers only these.
    return type == kTypeReadRequest || type == kTypeCompactRead || type == kTypeCompactReadEncoding ||
           type == kTypeCompactReadHeaders;
}

namespace {

// Records each record the server's walker accepts. The walker hands over no record positions,
// but records lie back to back, so each one starts where the previous one ended.
struct Recorder : ClientPayloadVisitor {
    // pos starts at the payload's first byte and moves on by each record's length in the order the
    // walker calls back.
    Recorder(const uint8_t* p, std::vector<PeerRecord>& r) : payload(p), records(r) {}

    void Add(PeerRecord rec, size_t length)
    {
        rec.raw.assign(payload + pos, payload + pos + length);
        pos += length;
        records.push_back(std::move(rec));
    }
    void OnRead(const ReadRecord& read) override
    {
        PeerRecord rec;
        rec.type = read.type;
        rec.offset = read.offset;
        rec.size = read.size;
        // A compact read takes only a record header; a non-compact read also spans its size in
        // bytes after the header, as in the 18-byte request of the tests.
        Add(std::move(rec), read.compact ? kRecordHeaderSize : kRecordHeaderSize + size_t{read.size});
    }
    void OnWrite(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        PeerRecord rec;
        rec.type = kTypeWrite;
        rec.offset = offset;
        rec.size = size;
        rec.data.assign(data, data + size);
        Add(std::move(rec), kWriteHeaderSize + size_t{size});
    }
    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        PeerRecord rec;
        rec.type = kTypeIdentification;
        rec.size = length;
        rec.data.assign(data, data + length);
        Add(std::move(rec), kIdentificationHeaderSize + size_t{length});
    }
    // The request number is kept in offset; the flag argument is not recorded.
    void OnSpecialRequest(uint16_t number, bool, const uint8_t* data, uint32_t size) override
    {
        PeerRecord rec;
        rec.type = kTypeSpecialRequest;
        rec.offset = number;
        rec.size = size;
        rec.data.assign(data, data + size);
        Add(std::move(rec), kRecordHeaderSize + size_t{size});
    }

    const uint8_t* payload;
    std::vector<PeerRecord>& records;
    size_t pos = 0;
};

}  // namespace

// raw is kept for every input; one shorter than a header returns with a default header, sumOk
// false, no records and walk still End.
PeerBlock DecodeClientBlock(const uint8_t* block, size_t length)
{
    PeerBlock b;
    b.raw.assign(block, block + length);
    if (length < kBlockHeaderSize)
        return b;
    b.header = ReadBlockHeader(block);
    const BlockCheck check = CheckBlock(block, length);
    // A failed sum is noted but the payload is still walked, so a bad block's records are reported
    // too.
    b.sumOk = check.status == BlockStatus::Accepted;
    // Capped at both the bytes given and ulSize, so a header claiming more than was passed never
    // leads the walk past the buffer.
    const size_t payloadLen = std::min<size_t>(length - kBlockHeaderSize, b.header.ulSize);
    const uint8_t* payload = block + kBlockHeaderSize;
    Recorder recorder(payload, b.records);
    const WalkResult walk = WalkClientPayload(payload, payloadLen, recorder);
    b.walk = walk.status;
    if (walk.status != WalkStatus::End && walk.position < payloadLen) {
        PeerRecord rest;
        // The leftover bytes become one record whose type is their first four bytes unmasked, or 0
        // when fewer than four remain; offset and size stay 0.
        rest.type = payloadLen - walk.position >= 4 ? LoadU32(payload + walk.position) : 0;
        rest.raw.assign(payload + walk.position, payload + payloadLen);
        b.records.push_back(std::move(rest));
    }
    return b;
}

void StreamCutter::Feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& out)
{
    // Bytes of an unfinished block stay in held_ until later calls complete it.
    held_.insert(held_.end(), data, data + length);
    size_t pos = 0;
    while (held_.size() - pos >= kBlockHeaderSize) {
        // 64-bit so a length near 0xFFFFFFFF plus the header cannot wrap.
        const uint64_t whole = uint64_t{LoadU32(held_.data() + pos)} + kBlockHeaderSize;
        // Once a header claims more than the limit no later block boundary can be found, so
        // everything held from here on is dropped and counted; e.g. limit 64 and a claimed 1000
        // drops all 20 bytes held.
        if (whole > limit_) {
            dropped_ += held_.size() - pos;
            pos = held_.size();
            break;
        }
        if (held_.size() - pos < whole)
            break;
        out.emplace_back(held_.begin() + static_cast<std::ptrdiff_t>(pos),
                         held_.begin() + static_cast<std::ptrdiff_t>(pos + whole));
        pos += static_cast<size_t>(whole);
    }
    // Cut blocks are removed with one erase at the end rather than one per block.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::vector<std::vector<uint8_t>> AnswerReads(const PeerBlock& block, const std::vector<uint8_t>& image,
                                              uint8_t& capability, size_t maxPayload)
{
    // Capability is taken from every record before any answer is built, so it governs the forms of
    // all reads in the block, including those before the identification.
    for (const PeerRecord& rec : block.records) {
        if (rec.type == kTypeCompactReadEncoding)
            capability |= kCapabilityEncoding;
        if (rec.type == kTypeCompactReadHeaders)
            capability |= kCapabilityCompact;
        if (rec.type == kTypeIdentification) {
            const Identification id = ParseIdentification(rec.data.data(), static_cast<uint32_t>(rec.data.size()));
            if (id.hasCapability)
                capability = static_cast<uint8_t>((capability & 0x03) | (id.capability & 0xFC));
        }
    }
    // maxPayload is raised to at least 64.
    maxPayload = std::max<size_t>(maxPayload, 64);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> buffer(kBlockHeaderSize + maxPayload);
    BlockWriter w(buffer.data(), buffer.size());
    // Saves the current block's payload without its header and starts an empty writer; an empty
    // block is not saved.
    auto flush = [&] {
        if (w.PayloadLength() == 0)
            return;
        blocks.emplace_back(buffer.begin() + kBlockHeaderSize,
                            buffer.begin() + static_cast<std::ptrdiff_t>(w.Length()));
        w = BlockWriter(buffer.data(), buffer.size());
    };
    // Leaves room for the record header and the encoder's slack in an empty block.
    const size_t chunkMax = maxPayload - kRecordHeaderSize - kRleOutputSlack;
    auto append = [&](uint32_t offset, const uint8_t* data, uint32_t size) {
        // A record that does not fit closes the current block and goes into a fresh one.
        if (w.AppendDataRecordForClient(offset, data, size, capability) == AppendStatus::Ok)
            return;
        flush();
        w.AppendDataRecordForClient(offset, data, size, capability);
    };
    for (const PeerRecord& rec : block.records) {
        if (!rec.IsRead())
            continue;
        // 64-bit so offset plus size cannot wrap past 32 bits.
        uint64_t offset = rec.offset;
        const uint64_t end = offset + rec.size;
        // Only bytes inside the image are read from it; a read that starts at or past its end
        // sends none of them.
        const uint64_t held = std::min<uint64_t>(end, image.size());
        while (offset < held) {
            // Example: a 0x2000-byte read with maxPayload 0x1000 goes out in pieces of at most
            // chunkMax bytes, in offset order.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(held - offset, chunkMax));
            append(static_cast<uint32_t>(offset), image.data() + offset, n);
            offset += n;
        }
        // The size-0 record marks the first offset the image lacks, e.g. 4 bytes at 0xFFFE give 2
        // data bytes then a size-0 record at 0x10000; a read of size 0 also gets one.
        if (offset < end || rec.size == 0)
            append(static_cast<uint32_t>(offset), nullptr, 0);  // nothing readable there
    }
    // The last, partly filled block is saved too.
    flush();
    return blocks;
}

}  // namespace kovenet::testpeer
