// Data records written straight into a block being assembled (the server's hot path).
//
// It writes exactly the forms wire::BlockWriter::AppendDataRecordForClient chooses, and the
// unit tests hold the two to the same bytes; it exists because the block writer's general
// field stores and checks cost more than the comparison of a whole small record does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"
#include "wire/rle.h"

namespace kovenet::server {

// Copies of a few bytes without a library call; larger ones go to memcpy.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n)
{
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, n);
    }
}

// Whether the n bytes at a and b are the same. Word at a time without an early exit inside
// each 32 bytes: the data decides only the final outcome, so the processor does not mispredict
// where in a range the first change lies.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    if (n >= 8 && n <= 16) {  // two words that may overlap
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    uint64_t diff = 0;
    while (n >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        diff |= x ^ y;
        a += 8;
        b += 8;
        n -= 8;
        if ((n & 31) == 0 && diff != 0) return false;
    }
    if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        diff |= x ^ y;
        a += 4;
        b += 4;
        n -= 4;
    }
    while (n > 0) {
        diff |= static_cast<uint64_t>(*a++ ^ *b++);
        --n;
    }
    return diff == 0;
}

class PayloadWriter {
public:
    PayloadWriter(uint8_t* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {}

    size_t PayloadLength() const { return len_ - wire::kBlockHeaderSize; }
    size_t Room() const { return cap_ - len_; }
    // The block so far, header space included.
    const uint8_t* Data() const { return buf_; }
    size_t Length() const { return len_; }

    // Whole records assembled before, copied as they are.
    bool AppendRecords(const uint8_t* records, size_t n)
    {
        if (!Fits(n)) return false;
        std::memcpy(buf_ + len_, records, n);
        len_ += n;
        return true;
    }

    // The record a client with this capability byte takes: encoded when the capability is
    // non-zero and encoding is strictly shorter, compact header with the compact bit when
    // offset and size allow it. false when it does not fit; nothing is written then.
    bool AppendForClient(uint32_t offset, const uint8_t* data, uint32_t size, uint8_t capability)
    {
        const bool compact = (capability & wire::kCapabilityCompact) != 0 && offset < wire::kCompactOffsetLimit &&
                             size <= wire::kCompactSizeLimit;
        const size_t header = compact ? wire::kCompactHeaderSize : wire::kRecordHeaderSize;
        // The encoder may write size + 2 bytes before it gives up: only tried with that room.
        if (capability != 0 && size >= wire::kRleMinLength && Fits(header + uint64_t{size} + wire::kRleOutputSlack)) {
            uint8_t* p = buf_ + len_;
            const size_t encoded = wire::RleEncodeBytes(data, size, p + header);
            if (encoded != 0) {
                PutHeader(p, compact, compact ? wire::kCompactEncodedData : wire::kTypeEncodedData, offset,
                          static_cast<uint32_t>(encoded));
                len_ += header + encoded;
                return true;
            }
        }
        return AppendPlain(offset, data, size, compact);
    }

    // An unencoded record in the standard or the compact form (the latter only for offsets
    // below 0x1000000 and sizes up to 0xFFFF).
    bool AppendPlain(uint32_t offset, const uint8_t* data, uint32_t size, bool compact)
    {
        if (compact && (offset >= wire::kCompactOffsetLimit || size > wire::kCompactSizeLimit)) return false;
        const size_t header = compact ? wire::kCompactHeaderSize : wire::kRecordHeaderSize;
        if (!Fits(header + uint64_t{size})) return false;
        uint8_t* p = buf_ + len_;
        PutHeader(p, compact, compact ? wire::kCompactData : wire::kTypeData, offset, size);
        if (size > 0) CopyBytes(p + header, data, size);
        len_ += header + size;
        return true;
    }

    // Fills the block header over the payload; returns the block length.
    size_t Finish(uint32_t time)
    {
        wire::MakeBlockHeader(buf_, static_cast<uint32_t>(PayloadLength()), time, 0);
        return len_;
    }

private:
    bool Fits(uint64_t recordLength) const { return recordLength <= cap_ - len_; }

    static void PutU32(uint8_t* p, uint32_t v)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(p, &v, 4);
#else
        wire::StoreU32(p, v);
#endif
    }

    // type: the compact type byte, or the standard record type.
    static void PutHeader(uint8_t* p, bool compact, uint32_t type, uint32_t offset, uint32_t size)
    {
        if (compact) {
            PutU32(p, (offset & 0xFFFFFFu) | (type << 24));
            wire::StoreU16(p + 4, static_cast<uint16_t>(size));
        } else {
            PutU32(p, type);
            PutU32(p + 4, offset);
            PutU32(p + 8, size);
            PutU32(p + 12, 0);
        }
    }

    uint8_t* buf_;
    size_t cap_;
    size_t len_ = wire::kBlockHeaderSize;
};

}  // namespace kovenet::server
