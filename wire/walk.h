// Payload walkers: WalkClientPayload (server side, walks a client's records) and
// WalkServerPayload (client side, walks a server's records).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr const char kTextSizeOverlong[] = "ProcessRq: size overlong, nBytes=%lu (SumFails now = %d)\r\n";

enum class WalkStatus : uint8_t {
    End,       // fewer than 4 bytes left: the walk ran to the end
    Overlong,  // a record claims more bytes than remain (or its header is cut short)
    Unknown,   // a type this side does not recognise
};

struct WalkResult {
    WalkStatus status = WalkStatus::End;
    size_t position = 0;   // start of the record the walk stopped at, or where it ended
    uint64_t required = 0; // Overlong: the length the record claimed (header length if cut short)
};

struct ReadRecord {
    uint32_t type = 0;  // after masking the top two bits
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t tag = 0;
    bool compact = false;  // 0x1001, 0x3001 or 0x7001
};

// What the server does with each record of a client's payload. Spans point into the payload.
struct ClientPayloadVisitor {
    virtual ~ClientPayloadVisitor() = default;
    virtual void OnRead(const ReadRecord& read) { (void)read; }
    virtual void OnWrite(uint32_t offset, const uint8_t* data, uint32_t size)
    {
        (void)offset;
        (void)data;
        (void)size;
    }
    virtual void OnIdentification(const uint8_t* data, uint32_t length)
    {
        (void)data;
        (void)length;
    }
    // complementHolds false: the request must be skipped without effect.
    virtual void OnSpecialRequest(uint16_t number, bool complementHolds, const uint8_t* data, uint32_t size)
    {
        (void)number;
        (void)complementHolds;
        (void)data;
        (void)size;
    }
};

WalkResult WalkClientPayload(const uint8_t* payload, size_t length, ClientPayloadVisitor& visitor);

struct DataRecord {
    uint32_t offset = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;     // bytes at data (the encoded length when encoded)
    bool encoded = false;  // type 3 or 0xFC
    bool compact = false;  // 0xFE or 0xFC
};

// What the client does with each record of a server's payload. Spans point into the payload.
struct ServerPayloadVisitor {
    virtual ~ServerPayloadVisitor() = default;
    virtual void OnData(const DataRecord& record) { (void)record; }
    virtual void OnExtraData(uint32_t extraType, const uint8_t* data, uint32_t length)
    {
        (void)extraType;
        (void)data;
        (void)length;
    }
};

// Takes mutable bytes: a standard header whose type has stray high bits gets its type
// rewritten to the low two bits, as the rest of the receive path expects.
WalkResult WalkServerPayload(uint8_t* payload, size_t length, ServerPayloadVisitor& visitor);

}  // namespace kovenet::wire
