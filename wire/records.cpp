// Payload records: builders of every record kind, the identification and event blocks, field readers.
#include "wire/records.h"

#include <cstring>

#include "wire/le.h"
#include "wire/rle.h"

namespace kovenet::wire {

namespace {

void CopyOrZero(uint8_t* dst, const uint8_t* src, size_t n)
{
    // A zero count touches neither pointer, so callers may pass null data with size 0.
    if (n == 0) return;
    // A null source means zero fill, which is how a read request gets its zero bytes.
    if (src != nullptr) {
        std::memcpy(dst, src, n);
    } else {
        std::memset(dst, 0, n);
    }
}

void StoreCompactHeader(uint8_t* p, uint8_t type, uint32_t offset, uint16_t size)
{
    // Six bytes: a 24-bit offset in bytes 0-2, the type in byte 3 and a 16-bit size in bytes 4-5.
    // Callers keep the offset below 0x1000000 and the size within 0xFFFF so both fit.
    StoreU24(p, offset);
    p[3] = type;
    StoreU16(p + 4, size);
}

bool IsCompactReadType(uint32_t type)
{
    return type == kTypeCompactRead || type == kTypeCompactReadEncoding || type == kTypeCompactReadHeaders;
}

}  // namespace

BlockWriter::BlockWriter(uint8_t* buffer, size_t capacity) : buf_(buffer), cap_(0), len_(0)
{
    // A null or too-small buffer leaves cap_ at 0: Valid() is false, every append answers NoRoom
    // and Finish returns 0.
    if (buffer == nullptr || capacity < kBlockHeaderSize) return;
    // ulSize is a u32: never let a payload grow past what it can state.
    const uint64_t largest = static_cast<uint64_t>(kBlockHeaderSize) + UINT32_MAX;
    cap_ = static_cast<size_t>(capacity < largest ? capacity : largest);
    // The length starts past the header, so records land after the room that Finish fills later.
    len_ = kBlockHeaderSize;
}

AppendStatus BlockWriter::AppendStandard(uint32_t type, uint32_t word4, uint32_t word8, uint32_t word12,
                                         const uint8_t* data, uint32_t dataSize)
{
    if (!Valid()) return AppendStatus::NoRoom;
    // The sum is taken in 64 bits, so a dataSize near UINT32_MAX cannot wrap and pass the room
    // check.
    if (!Fits(static_cast<uint64_t>(kRecordHeaderSize) + dataSize)) return AppendStatus::NoRoom;
    uint8_t* p = Tail();
    StoreU32(p, type);
    StoreU32(p + 4, word4);
    StoreU32(p + 8, word8);
    StoreU32(p + 12, word12);
    CopyOrZero(p + kRecordHeaderSize, data, dataSize);
    len_ += kRecordHeaderSize + dataSize;
    return AppendStatus::Ok;
}

AppendStatus BlockWriter::AppendCompact(uint8_t type, uint32_t offset, const uint8_t* data, uint32_t size)
{
    // Range is checked before room, so out-of-range values are Refused even when the buffer is
    // full.
    if (offset >= kCompactOffsetLimit || size > kCompactSizeLimit) return AppendStatus::Refused;
    if (!Valid() || !Fits(static_cast<uint64_t>(kCompactHeaderSize) + size)) return AppendStatus::NoRoom;
    uint8_t* p = Tail();
    StoreCompactHeader(p, type, offset, static_cast<uint16_t>(size));
    CopyOrZero(p + kCompactHeaderSize, data, size);
    len_ += kCompactHeaderSize + size;
    return AppendStatus::Ok;
}

AppendStatus BlockWriter::AppendReadRequest(uint32_t offset, uint32_t size, uint32_t tag)
{
    // The size goes in the size word, and that many zero bytes follow the header, so the record
    // takes 16 + size bytes.
    return AppendStandard(kTypeReadRequest, offset, size, tag, nullptr, size);
}

AppendStatus BlockWriter::AppendCompactRead(uint32_t type, uint32_t offset, uint32_t size)
{
    if (!IsCompactReadType(type)) return AppendStatus::Refused;
    // Compact reads carry offset and size in the header words and have no data bytes.
    return AppendStandard(type, offset, size, 0, nullptr, 0);
}

AppendStatus BlockWriter::AppendWrite(uint32_t offset, const uint8_t* data, uint32_t size)
{
    if (!Valid() || !Fits(static_cast<uint64_t>(kWriteHeaderSize) + size)) return AppendStatus::NoRoom;
    uint8_t* p = Tail();
    StoreU32(p, kTypeWrite);
    StoreU32(p + 4, offset);
    StoreU32(p + 8, size);
    CopyOrZero(p + kWriteHeaderSize, data, size);
    len_ += kWriteHeaderSize + size;
    return AppendStatus::Ok;
}

AppendStatus BlockWriter::AppendIdentification(std::string_view name, uint8_t capability, uint16_t version)
{
    // The server reads the name up to its first NUL, so nothing after one could arrive.
    const size_t nul = name.find('\0');
    if (nul != std::string_view::npos) name = name.substr(0, nul);
    // The 7 bytes after the name are its NUL, a reserved byte, the capability, a zero, the 16-bit
    // version and a final zero. Name "PC1" gives L = 10 and an 18-byte record.
    const uint64_t L = static_cast<uint64_t>(name.size()) + kIdentificationOverhead;
    if (L > UINT32_MAX) return AppendStatus::Refused;
    if (!Valid() || !Fits(kIdentificationHeaderSize + L)) return AppendStatus::NoRoom;
    uint8_t* p = Tail();
    StoreU32(p, kTypeIdentification);
    StoreU32(p + 4, static_cast<uint32_t>(L));
    uint8_t* d = p + kIdentificationHeaderSize;
    CopyOrZero(d, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    d += name.size();
    d[0] = 0;  // end of name
    d[1] = 0;  // reserved
    d[2] = capability;
    d[3] = 0;
    StoreU16(d + 4, version);
    d[6] = 0;
    len_ += static_cast<size_t>(kIdentificationHeaderSize + L);
    return AppendStatus::Ok;
}

AppendStatus BlockWriter::AppendSpecialRequest(uint16_t number, const uint8_t* data, uint32_t size)
{
    // The number word carries the number and its complement, so number 1 goes out as 0xFFFE0001.
    return AppendStandard(kTypeSpecialRequest, EncodeSpecialNumber(number), size, 0, data, size);
}

AppendStatus BlockWriter::AppendExtraData(uint32_t extraType, const uint8_t* data, uint32_t length)
{
    return AppendStandard(kTypeExtraData, extraType, length, 0, data, length);
}

AppendStatus BlockWriter::AppendDataRecord(uint32_t offset, const uint8_t* data, uint32_t size)
{
    return AppendStandard(kTypeData, offset, size, 0, data, size);
}

AppendStatus BlockWriter::AppendEncodedDataRecord(uint32_t offset, const uint8_t* encoded, uint32_t encodedSize)
{
    return AppendStandard(kTypeEncodedData, offset, encodedSize, 0, encoded, encodedSize);
}

AppendStatus BlockWriter::AppendCompactDataRecord(uint32_t offset, const uint8_t* data, uint32_t size)
{
    return AppendCompact(kCompactData, offset, data, size);
}

AppendStatus BlockWriter::AppendCompactEncodedDataRecord(uint32_t offset, const uint8_t* encoded,
                                                         uint32_t encodedSize)
{
    return AppendCompact(kCompactEncodedData, offset, encoded, encodedSize);
}

AppendStatus BlockWriter::AppendDataRecordForClient(uint32_t offset, const uint8_t* data, uint32_t size,
                                                    uint8_t capability)
{
    // The compact form needs the compact bit plus an offset and size that its 24-bit and 16-bit
    // fields can hold; otherwise the 16-byte header is used.
    const bool compact =
        (capability & kCapabilityCompact) != 0 && offset < kCompactOffsetLimit && size <= kCompactSizeLimit;
    const size_t header = compact ? kCompactHeaderSize : kRecordHeaderSize;

    // The encoder may write up to size + 2 bytes before it gives up, so only try it in place
    // when that much room is there; otherwise the record goes out plain.
    if (capability != 0 && data != nullptr && Valid() &&
        Fits(static_cast<uint64_t>(header) + size + kRleOutputSlack)) {
        uint8_t* p = Tail();
        // The encoder writes straight into the tail after the header room. When it returns 0, len_
        // is untouched, so the plain append below overwrites those bytes.
        const size_t encoded = RleEncodeBytes(data, size, p + header);
        if (encoded != 0) {
            // An encoded length is always below size, so it fits the compact size field whenever
            // size did.
            if (compact) {
                StoreCompactHeader(p, kCompactEncodedData, offset, static_cast<uint16_t>(encoded));
            } else {
                StoreU32(p, kTypeEncodedData);
                StoreU32(p + 4, offset);
                StoreU32(p + 8, static_cast<uint32_t>(encoded));
                StoreU32(p + 12, 0);
            }
            len_ += header + encoded;
            return AppendStatus::Ok;
        }
    }
    // The plain form needs only header + size, so it can still fit when the encoder's extra 2
    // bytes did not.
    return compact ? AppendCompactDataRecord(offset, data, size) : AppendDataRecord(offset, data, size);
}

size_t BlockWriter::Finish(uint32_t time, uint8_t slot)
{
    if (!Valid()) return 0;
    // The constructor's clamp keeps the payload length within a u32, so this cast loses nothing.
    MakeBlockHeader(buf_, static_cast<uint32_t>(PayloadLength()), time, slot);
    return len_;
}

size_t BuildIdentificationBlock(uint8_t* buffer, size_t capacity, std::string_view name, uint8_t capability,
                                uint16_t version, const BaseRead* reads, size_t readCount)
{
    BlockWriter w(buffer, capacity);
    // Any failed append returns 0 for the whole block, so no partial identification block is ever
    // handed back.
    if (w.AppendIdentification(name, capability, version) != AppendStatus::Ok) return 0;
    for (size_t i = 0; i < readCount; ++i) {
        if (w.AppendCompactRead(kTypeCompactReadHeaders, reads[i].offset, reads[i].size) != AppendStatus::Ok)
            return 0;
    }
    // Only an exact 0x330F/19 last entry counts; a status read elsewhere in the list still gets
    // the closing one appended.
    const bool endsWithStatus =
        readCount > 0 && reads[readCount - 1].offset == kOffsetStatus && reads[readCount - 1].size == kStatusSize;
    if (!endsWithStatus &&
        w.AppendCompactRead(kTypeCompactReadHeaders, kOffsetStatus, kStatusSize) != AppendStatus::Ok)
        return 0;
    return w.Finish(0, 0);
}

std::array<uint8_t, kEventBlockSize> BuildEventBlock(uint16_t code, uint16_t state, uint32_t sequence)
{
    std::array<uint8_t, kEventBlockSize> block{};
    // The array holds exactly the header plus two data records of 2 bytes each, so both appends
    // fit and their results go unchecked.
    BlockWriter w(block.data(), block.size());
    uint8_t value[2];
    StoreU16(value, code);
    w.AppendDataRecord(kOffsetEventCode, value, sizeof value);
    StoreU16(value, state);
    w.AppendDataRecord(kOffsetEventState, value, sizeof value);
    // The sequence goes in the header's time field, and the slot is 0.
    w.Finish(sequence, 0);
    return block;
}

Identification ParseIdentification(const uint8_t* data, uint32_t length)
{
    Identification id;
    id.name = reinterpret_cast<const char*>(data);
    // Without a NUL, the whole data counts as the name.
    const void* nul = length > 0 ? std::memchr(data, 0, length) : nullptr;
    id.nameLength = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : length;
    // Counted from the end, the record reads 0, version, 0, so a zero at length - 4 marks the
    // version in the two bytes after it.
    if (length >= 4 && data[length - 4] == 0) {
        id.hasVersion = true;
        id.version = LoadU16(data + length - 3);
    }
    // Older clients had no capability byte at this place.
    if (id.hasVersion && length >= 5 && id.version >= kVersionWithCapability) {
        id.hasCapability = true;
        id.capability = data[length - 5];
    }
    return id;
}

std::string FormatClientVersion(uint16_t version)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The text starts as five dots, and only index 1 keeps its dot: 0x6476 reads "6.476".
    std::string text(5, '.');
    text[0] = kDigits[(version >> 12) & 0xF];
    text[2] = kDigits[(version >> 8) & 0xF];
    text[3] = kDigits[(version >> 4) & 0xF];
    text[4] = kDigits[version & 0xF];
    return text;
}

uint32_t EncodeSpecialNumber(uint16_t number)
{
    return static_cast<uint32_t>(number) | (static_cast<uint32_t>(static_cast<uint16_t>(~number)) << 16);
}

SpecialNumber DecodeSpecialNumber(uint32_t word)
{
    SpecialNumber s;
    s.number = static_cast<uint16_t>(word);
    // A word whose high half is not the inverse of the low, such as 0x00000001, gives
    // complementHolds false.
    s.complementHolds = static_cast<uint16_t>(word >> 16) == static_cast<uint16_t>(~s.number);
    return s;
}

}  // namespace kovenet::wire
