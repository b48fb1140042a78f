// What a client makes of the server's blocks: the records of a block, decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/block.h"
#include "wire/records.h"
#include "wire/rle.h"
#include "wire/walk.h"

namespace kovenet::server::testing {

// One data record as the walk reported it: offset and flags are copied as given, and bytes holds
// the run-length-expanded payload when encoded is set, otherwise a plain copy of the record's
// data.
struct SeenRecord {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;  // expanded
    bool encoded = false;
    bool compact = false;
};

struct SeenBlock {
    bool valid = false;  // header sum and size check out and the walk ran to the end
    wire::BlockHeader header;
    std::vector<SeenRecord> records;
};

// valid needs three things: CheckBlock accepts the block, the walk stops at End, and length is
// exactly the header's ulSize plus kBlockHeaderSize. So a header saying ulSize 100 passes only
// with length kBlockHeaderSize + 100, and trailing or missing bytes fail it.
inline SeenBlock Decode(const uint8_t* block, size_t length)
{
    SeenBlock seen;
    // Too short to hold a header: the result stays default, with valid false and no records.
    if (length < wire::kBlockHeaderSize) return seen;
    std::vector<uint8_t> copy(block, block + length);
    const wire::BlockCheck check = wire::CheckBlock(copy.data(), copy.size());
    // The header is read even when the check fails, so a test can still look at the header of a
    // rejected block.
    seen.header = wire::ReadBlockHeader(copy.data());
    struct V : wire::ServerPayloadVisitor {
        std::vector<SeenRecord>* out;
        void OnData(const wire::DataRecord& r) override
        {
            SeenRecord s;
            s.offset = r.offset;
            s.encoded = r.encoded;
            s.compact = r.compact;
            if (r.encoded) {
                // The output buffer is first grown to 0x10000 bytes for RleDecode, then cut to the
                // count it returns.
                s.bytes.resize(0x10000);
                s.bytes.resize(wire::RleDecode(r.data, r.size, s.bytes.data(), s.bytes.size()));
            } else {
                s.bytes.assign(r.data, r.data + r.size);
            }
            out->push_back(s);
        }
    } v;
    v.out = &seen.records;
    const wire::WalkResult w =
        wire::WalkServerPayload(copy.data() + wire::kBlockHeaderSize, copy.size() - wire::kBlockHeaderSize, v);
    seen.valid = check.status == wire::BlockStatus::Accepted && w.status == wire::WalkStatus::End &&
                 length == seen.header.ulSize + wire::kBlockHeaderSize;
    return seen;
}

}  // namespace kovenet::server::testing
