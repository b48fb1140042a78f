// Payload records: type codes, the block writer with its record builders, and record-field readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/block.h"

namespace kovenet::wire {

// Record types, client to server.
constexpr uint32_t kTypeReadRequest = 1;
constexpr uint32_t kTypeWrite = 2;
constexpr uint32_t kTypeCompactRead = 0x1001;
constexpr uint32_t kTypeCompactReadEncoding = 0x3001;  // also announces compression
constexpr uint32_t kTypeCompactReadHeaders = 0x7001;   // also announces compact headers
constexpr uint32_t kTypeIdentification = 0x1002;
constexpr uint32_t kTypeSpecialRequest = 0xABAC;
constexpr uint32_t kTypeExtraData = 0xED;  // EXTRA_DATA, both directions
// The server ignores the top two bits of the read, write and compact read types.
constexpr uint32_t kClientTypeMask = 0x3FFFFFFF;

// Record types, server to client.
constexpr uint32_t kTypeData = 1;
constexpr uint32_t kTypeEncodedData = 3;
constexpr uint8_t kCompactData = 0xFE;         // byte 3 of a compact header
constexpr uint8_t kCompactEncodedData = 0xFC;
constexpr uint32_t kCompactOffsetLimit = 0x1000000;
constexpr uint32_t kCompactSizeLimit = 0xFFFF;
constexpr size_t kCompactHeaderSize = 6;
constexpr size_t kWriteHeaderSize = 12;
// Offsets of the remote file copy interface: a copy job belongs to the PC whose program wrote it,
// so no write to them crosses the network.
constexpr uint32_t kCopyJobFirst = 0x1000000;
constexpr uint32_t kCopyJobLast = 0x10000FF;
constexpr size_t kIdentificationHeaderSize = 8;
constexpr size_t kIdentificationOverhead = 7;  // L = name length + 7

// Capability bits the server keeps per client.
constexpr uint8_t kCapabilityEncoding = 0x01;
constexpr uint8_t kCapabilityCompact = 0x02;
constexpr uint8_t kCapabilityGpsOut = 0x04;
constexpr uint16_t kVersionWithCapability = 0x6476;

constexpr uint32_t kExtraTypeGps = 1;
constexpr uint32_t kExtraTypeSerial = 2;

// Offsets with a meaning of their own on the wire.
constexpr uint32_t kOffsetStatus = 0x330F;  // status bytes 0x330F-0x3321, ends every request block
constexpr uint32_t kStatusSize = 19;
constexpr uint32_t kOffsetEventCode = 0x3320;
constexpr uint32_t kOffsetEventState = 0x330C;
constexpr uint32_t kOffsetButtons = 0x8000;
constexpr uint32_t kOffsetKeyData = 0x3200;

// Event block codes and states.
constexpr uint16_t kEventShutDown = 0xABCD;
constexpr uint16_t kEventCloseApps = 0xDCBA;
constexpr uint16_t kEventServerClosing = 0xADBC;
constexpr uint16_t kStateSimRunning = 16;
constexpr uint16_t kStateModuleClosing = 8;
constexpr size_t kEventPayloadSize = 2 * (kRecordHeaderSize + 2);  // 36
constexpr size_t kEventBlockSize = kBlockHeaderSize + kEventPayloadSize;  // 47

constexpr const char kTextConnectedToComputer[] = "Connected to computer \"%s\"%s";
constexpr const char kTextRunningVersion[] = " running Kovelon version %c.%c%c%c";
constexpr const char kTextClientCapabilities[] = "Client capabilities: %02X (GPSout=%c)";

enum class AppendStatus : uint8_t {
    Ok,
    NoRoom,   // the record does not fit the rest of the buffer; nothing was written
    Refused,  // the record cannot take these values (e.g. compact header out of range)
};

// Builds one block in a caller-given buffer: header room first, records appended, header last.
// A failed append writes nothing, so the block built so far stays whole.
struct BlockWriter {
    BlockWriter(uint8_t* buffer, size_t capacity);

    // Client to server.
    AppendStatus AppendReadRequest(uint32_t offset, uint32_t size, uint32_t tag);
    AppendStatus AppendCompactRead(uint32_t type, uint32_t offset, uint32_t size);
    AppendStatus AppendWrite(uint32_t offset, const uint8_t* data, uint32_t size);
    AppendStatus AppendIdentification(std::string_view name, uint8_t capability, uint16_t version);
    AppendStatus AppendSpecialRequest(uint16_t number, const uint8_t* data, uint32_t size);
    // Both directions.
    AppendStatus AppendExtraData(uint32_t extraType, const uint8_t* data, uint32_t length);
    // Server to client.
    AppendStatus AppendDataRecord(uint32_t offset, const uint8_t* data, uint32_t size);
    AppendStatus AppendEncodedDataRecord(uint32_t offset, const uint8_t* encoded, uint32_t encodedSize);
    AppendStatus AppendCompactDataRecord(uint32_t offset, const uint8_t* data, uint32_t size);
    AppendStatus AppendCompactEncodedDataRecord(uint32_t offset, const uint8_t* encoded, uint32_t encodedSize);
    // Picks the form a client with this capability byte takes: encoded when the capability is
    // non-zero and encoding is strictly shorter, compact header with kCapabilityCompact when
    // offset and size allow it. Encodes in place, so needs no scratch buffer.
    AppendStatus AppendDataRecordForClient(uint32_t offset, const uint8_t* data, uint32_t size,
                                           uint8_t capability);

    // Fills the header over the records appended; returns the block length (0 when the buffer
    // could not even hold a header).
    size_t Finish(uint32_t time, uint8_t slot);

    size_t Length() const { return len_; }
    size_t PayloadLength() const { return len_ >= kBlockHeaderSize ? len_ - kBlockHeaderSize : 0; }
    size_t Remaining() const { return cap_ - len_; }
    bool Valid() const { return cap_ >= kBlockHeaderSize; }
    const uint8_t* Buffer() const { return buf_; }

private:
    bool Fits(uint64_t recordLength) const { return recordLength <= Remaining(); }
    uint8_t* Tail() { return buf_ + len_; }
    // 16-byte header of four DWORDs, then dataSize bytes of data (zeros when data is null).
    AppendStatus AppendStandard(uint32_t type, uint32_t word4, uint32_t word8, uint32_t word12,
                                const uint8_t* data, uint32_t dataSize);
    AppendStatus AppendCompact(uint8_t type, uint32_t offset, const uint8_t* data, uint32_t size);

    uint8_t* buf_;
    size_t cap_;
    size_t len_;
};

struct BaseRead {
    uint32_t offset = 0;
    uint32_t size = 0;
};

// The client's first block: identification, then 0x7001 compact reads of reads[], closed by
// 0x330F/19. If reads[] already ends with 0x330F/19 it is not repeated, so callers may pass
// their base-data list either way. ulTime and fUsed are 0. Returns the block length, or 0
// when the buffer is too small.
size_t BuildIdentificationBlock(uint8_t* buffer, size_t capacity, std::string_view name, uint8_t capability,
                                uint16_t version, const BaseRead* reads, size_t readCount);

// The close/shutdown block: 0x3320 <- code, 0x330C <- state; sequence goes in ulTime.
std::array<uint8_t, kEventBlockSize> BuildEventBlock(uint16_t code, uint16_t state, uint32_t sequence);

// The identification record's data as the server reads it. name points into the data.
struct Identification {
    const char* name = nullptr;
    size_t nameLength = 0;
    bool hasVersion = false;
    uint16_t version = 0;
    bool hasCapability = false;
    uint8_t capability = 0;
};

Identification ParseIdentification(const uint8_t* data, uint32_t length);

// Four BCD digits, major first: 0x7159 -> "7.159". Nibbles above 9 show as hex letters.
std::string FormatClientVersion(uint16_t version);

// The special request's number word: number in the low 16 bits, its complement in the high.
uint32_t EncodeSpecialNumber(uint16_t number);
struct SpecialNumber {
    uint16_t number = 0;
    bool complementHolds = false;
};
SpecialNumber DecodeSpecialNumber(uint32_t word);

}  // namespace kovenet::wire
