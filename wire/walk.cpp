// Payload walkers of both sides.
#include "wire/walk.h"

#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::wire {

namespace {

// Packs a stop reason; required stays 0 except for Overlong, where it is the length checked
// against the remaining bytes.
WalkResult Stop(WalkStatus status, size_t position, uint64_t required = 0)
{
    WalkResult r;
    r.status = status;
    r.position = position;
    r.required = required;
    return r;
}

// True only for the five client types that may carry extra high bits; those are recognised after
// masking with kClientTypeMask.
bool IsMaskedClientType(uint32_t masked)
{
    return masked == kTypeReadRequest || masked == kTypeWrite || masked == kTypeCompactRead ||
           masked == kTypeCompactReadEncoding || masked == kTypeCompactReadHeaders;
}

bool IsCompactRead(uint32_t type)
{
    return type == kTypeCompactRead || type == kTypeCompactReadEncoding || type == kTypeCompactReadHeaders;
}

// Bytes of a client record that must be present before its length can be taken from it.
size_t ClientHeaderSize(uint32_t type)
{
    if (type == kTypeIdentification) return kIdentificationHeaderSize;
    if (type == kTypeReadRequest || type == kTypeSpecialRequest || IsCompactRead(type)) return kRecordHeaderSize;
    return kWriteHeaderSize;  // writes, and the size field of any other type
}

// The whole length of a client record whose header is present; 64-bit so no size can wrap.
uint64_t ClientRecordLength(uint32_t type, const uint8_t* rec)
{
    if (type == kTypeIdentification) return kIdentificationHeaderSize + static_cast<uint64_t>(LoadU32(rec + 4));
    // A compact read is header only: its size field names the bytes requested, not bytes that
    // follow.
    if (IsCompactRead(type)) return kRecordHeaderSize;
    return ClientHeaderSize(type) + static_cast<uint64_t>(LoadU32(rec + 8));
}

}  // namespace

WalkResult WalkClientPayload(const uint8_t* payload, size_t length, ClientPayloadVisitor& visitor)
{
    size_t pos = 0;
    // pos only grows by a length already checked against remaining, so pos never passes length and
    // the subtraction cannot wrap.
    while (length - pos >= 4) {
        const uint8_t* rec = payload + pos;
        const size_t remaining = length - pos;
        const uint32_t raw = LoadU32(rec);
        const uint32_t masked = raw & kClientTypeMask;
        // The masked value is used only if it names one of those five types; any other word is
        // used unmasked, so only those types tolerate bits outside kClientTypeMask.
        const uint32_t type = IsMaskedClientType(masked) ? masked : raw;
        const bool compactRead = IsCompactRead(type);

        // Every record is held to the full length it is read and advanced over, and its header
        // must be present before a size is taken from it: checking only 12 + size would let a
        // type 1 or 0xABAC record read its last header bytes and data past the payload.
        const size_t header = ClientHeaderSize(type);
        // Checked first because ClientRecordLength reads the size at rec+4 or rec+8, which lies
        // inside this header.
        if (remaining < header) return Stop(WalkStatus::Overlong, pos, header);
        const uint64_t required = ClientRecordLength(type, rec);
        if (required > remaining) return Stop(WalkStatus::Overlong, pos, required);

        if (type == kTypeReadRequest || compactRead) {
            ReadRecord read;
            read.type = type;
            read.offset = LoadU32(rec + 4);
            read.size = LoadU32(rec + 8);
            read.tag = LoadU32(rec + 12);
            read.compact = compactRead;
            visitor.OnRead(read);
        } else if (type == kTypeWrite) {
            visitor.OnWrite(LoadU32(rec + 4), rec + kWriteHeaderSize, LoadU32(rec + 8));
        } else if (type == kTypeIdentification) {
            visitor.OnIdentification(rec + kIdentificationHeaderSize, LoadU32(rec + 4));
        } else if (type == kTypeSpecialRequest) {
            const SpecialNumber n = DecodeSpecialNumber(LoadU32(rec + 4));
            // complementHolds is passed on unchanged; the record is advanced over either way.
            visitor.OnSpecialRequest(n.number, n.complementHolds, rec + kRecordHeaderSize, LoadU32(rec + 8));
        } else {
            // Unknown stops at the record's start without advancing, so the caller sees where
            // unrecognised bytes begin.
            return Stop(WalkStatus::Unknown, pos);
        }
        // The cast cannot truncate, since required is at most remaining.
        pos += static_cast<size_t>(required);
    }
    return Stop(WalkStatus::End, pos);
}

WalkResult WalkServerPayload(uint8_t* payload, size_t length, ServerPayloadVisitor& visitor)
{
    size_t pos = 0;
    while (length - pos >= 4) {
        uint8_t* rec = payload + pos;
        const size_t remaining = length - pos;
        const uint32_t d = LoadU32(rec);

        // Words at or above kCompactOffsetLimit are compact headers: the top byte is the type, the
        // low 24 bits are the offset, and a 16-bit size sits at byte 4; e.g. d = 0xFE000010 has
        // type byte 0xFE and offset 0x10.
        if (d >= kCompactOffsetLimit) {
            const uint8_t type = static_cast<uint8_t>(d >> 24);
            if (type != kCompactData && type != kCompactEncodedData) return Stop(WalkStatus::Unknown, pos);
            // The header must be whole before the 16-bit size at rec+4 is loaded.
            if (remaining < kCompactHeaderSize) return Stop(WalkStatus::Overlong, pos, kCompactHeaderSize);
            DataRecord r;
            r.offset = d & 0xFFFFFF;
            r.size = LoadU16(rec + 4);
            r.data = rec + kCompactHeaderSize;
            r.encoded = type == kCompactEncodedData;
            r.compact = true;
            const uint64_t required = kCompactHeaderSize + static_cast<uint64_t>(r.size);
            if (required > remaining) return Stop(WalkStatus::Overlong, pos, required);
            visitor.OnData(r);
            pos += static_cast<size_t>(required);
            continue;
        }

        uint32_t type = d;
        // Stray bits are cleared in place: d = 0x105 becomes type 1, written back to the payload;
        // an extra-data type is kept whole, and a word with clear low bits stays as it is.
        if ((d & 3) != 0 && d != kTypeExtraData) {
            type = d & 3;
            StoreU32(rec, type);
        }
        // Write and special-request records are checked for length and skipped without a visitor
        // call.
        const bool known = type == kTypeData || type == kTypeEncodedData || type == kTypeExtraData ||
                           type == kTypeWrite || type == kTypeSpecialRequest;
        if (!known) return Stop(WalkStatus::Unknown, pos);
        // Only writes are measured with kWriteHeaderSize; the others use kRecordHeaderSize, after
        // which their data begins.
        const size_t header = type == kTypeWrite ? kWriteHeaderSize : kRecordHeaderSize;
        if (remaining < header) return Stop(WalkStatus::Overlong, pos, header);
        const uint32_t size = LoadU32(rec + 8);
        const uint64_t required = header + static_cast<uint64_t>(size);
        if (required > remaining) return Stop(WalkStatus::Overlong, pos, required);

        if (type == kTypeData || type == kTypeEncodedData) {
            DataRecord r;
            r.offset = LoadU32(rec + 4);
            r.size = size;
            r.data = rec + kRecordHeaderSize;
            r.encoded = type == kTypeEncodedData;
            visitor.OnData(r);
        } else if (type == kTypeExtraData) {
            visitor.OnExtraData(LoadU32(rec + 4), rec + kRecordHeaderSize, size);
        }
        pos += static_cast<size_t>(required);
    }
    return Stop(WalkStatus::End, pos);
}

}  // namespace kovenet::wire
