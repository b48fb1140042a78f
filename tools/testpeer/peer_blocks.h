// Test peer blocks (builds the blocks a peer sends and takes apart the blocks a client sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/block.h"
#include "wire/walk.h"

namespace kovenet::testpeer {

// The four shapes a server's data record can take on the wire.
enum class DataForm : uint8_t { Standard, Encoded, Compact, CompactEncoded };

struct DataItem {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
    DataForm form = DataForm::Standard;
};

// Run-length encodes bytes even when the result is not shorter (a test may want an encoded
// record of any data); the output always decodes back to the input.
std::vector<uint8_t> EncodeAlways(const std::vector<uint8_t>& bytes);

// Appends one data record in the item's form to payload. False (payload unchanged) when the
// form cannot carry it: a compact header needs offset < 0x1000000 and at most 0xFFFF bytes.
bool AppendDataItem(std::vector<uint8_t>& payload, const DataItem& item, std::string* error);

// The header's sum over payload, then the header in front. badSum sends a sum one higher than
// the true one, so the receiver must reject the block.
std::vector<uint8_t> FrameBlock(const std::vector<uint8_t>& payload, uint32_t sequence, uint8_t fUsed,
                                bool badSum);

// Payload of a close/shutdown event block (0x3320 <- code, 0x330C <- state).
std::vector<uint8_t> EventPayload(uint16_t code, uint16_t state);

// One record of a client's block as it arrived.
struct PeerRecord {
    uint32_t type = 0;    // masked as the server masks it (0x7001, 1, 2, 0x1002, ...)
    uint32_t offset = 0;  // reads and writes
    uint32_t size = 0;    // reads: the size asked for; writes: data bytes; identification: L
    std::vector<uint8_t> data;  // writes, identification and special-request data
    std::vector<uint8_t> raw;   // the record's bytes, header included
    bool IsRead() const;
};

struct PeerBlock {
    uint32_t atMs = 0;     // the peer's tick count when the block was complete
    int connection = 0;    // 1 for the first connection the peer served, 2 for the next, ...
    wire::BlockHeader header;
    bool sumOk = false;
    std::vector<uint8_t> raw;  // header and payload
    std::vector<PeerRecord> records;
    // End: every byte walked. Otherwise the walk stopped at a record the server would not
    // take; the bytes from there are kept as one record of the type found (size 0).
    wire::WalkStatus walk = wire::WalkStatus::End;
};

// block holds exactly one block (header and ulSize payload bytes).
PeerBlock DecodeClientBlock(const uint8_t* block, size_t length);

// Cuts a byte stream from a client into blocks. Unlike the server's cutter it keeps a block
// whose sum is wrong (marked sumOk = false): the peer reports, it does not judge. A header
// claiming more than limit bytes cannot be framed: the held bytes are dropped and counted.
struct StreamCutter {
    explicit StreamCutter(size_t limit = wire::kClientReceiveBuffer) : limit_(limit) {}
    // Appends bytes and moves every whole block into out.
    void Feed(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>& out);
    void Reset() { held_.clear(); }
    size_t Held() const { return held_.size(); }
    size_t Dropped() const { return dropped_; }

private:
    size_t limit_;
    size_t dropped_ = 0;
    std::vector<uint8_t> held_;
};

// What a server answers to the read records of one client block: data records from image
// (64 KB, offsets wrap nowhere: a read past its end gets a size-0 record for the missing part),
// in the forms the client's capability allows. Returns the payloads of the blocks to send,
// each at most maxPayload bytes; capability is updated from the records as a server would.
std::vector<std::vector<uint8_t>> AnswerReads(const PeerBlock& block, const std::vector<uint8_t>& image,
                                              uint8_t& capability, size_t maxPayload = wire::kServerMaxPayload);

}  // namespace kovenet::testpeer
