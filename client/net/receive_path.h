// The client's receive path: bytes from the socket cut into blocks, checked, walked into the store,
// and the waiting requests woken. Portable; the socket is a read seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/core/offset_store.h"
#include "client/core/request_slots.h"
#include "client/core/trap.h"
#include "client/net/net_seams.h"
#include "wire/sequence.h"

namespace kovenet::client::net {

constexpr size_t kReceiveBufferSize = 0x1F000;
constexpr uint32_t kMaxDrainMs = 80;
constexpr int kErrorInvalidArgument = 10022;
constexpr int kErrorMessageTooLong = 10040;
constexpr int kErrorConnectionReset = 10054;
// kErrorWouldBlock (10035) lives in send_queue.h; repeated here to keep the headers apart.
constexpr int kRecvWouldBlock = 10035;
// Datagrams from another host dropped in one read before it gives way; and how often that is logged.
constexpr int kMaxWrongSourcePerRead = 64;
constexpr uint32_t kWrongSourceLogMs = 10000;

enum class ReadKind : uint8_t { Data, Error, WrongSource };
struct ReadResult {
    ReadKind kind = ReadKind::Data;
    size_t bytes = 0;  // Data: bytes received (0: nothing there)
    int error = 0;     // Error / WrongSource: the socket error
};

// What one datagram read amounts to: got bytes, or -1 with error; sourceIsServer whether its
// source address is the server's. A datagram cut off for want of room (message too long) has a
// source as well, and is judged by it like any other.
ReadResult ClassifyDatagram(long got, int error, bool sourceIsServer);

struct ReadSocket {
    void* ctx = nullptr;
    ReadResult (*read)(void* ctx, uint8_t* into, size_t room) = nullptr;
};

// What the receive path hands on outside the store.
struct ReceiveHooks {
    void* ctx = nullptr;
    void (*extraData)(void* ctx, uint32_t extraType, const uint8_t* data, uint32_t length) = nullptr;
    // UDP server-recognition step of the connection manager, after an accepted non-broadcast block.
    void (*serverRecognised)(void* ctx) = nullptr;
    // A standard data record answering a 64-bit read carries the read's table entry as its tag:
    // that entry is taken (and cleared) from the 64-bit request table.
    void (*destinationAnswered)(void* ctx, uint32_t tag) = nullptr;
    // Block logging: the bytes of a received block (mode 1, or 2 for a block whose ulSize is 2).
    void (*dumpBlock)(void* ctx, const uint8_t* block, size_t length, int mode) = nullptr;
    // The error trap: GetRecv, ScanResponse and ProcessRead run under it, each by its own name.
    TrapSeam trap;
};

struct ReceiveState {
    // Connection state, written by the connection manager.
    bool udp = false;
    int state = 0;
    bool closing = false;
    bool waitingRecognition = false;
    bool debug = false;
    bool blockLogging = false;
    bool frameLogging = false;
    bool fullRequestLogging = false;
    bool requestLogging = false;  // log level bit 0
    uint32_t networkTimingMs = 5;
    uint8_t keySendReadIndex = 0xFF;
    bool keySendRunning = false;

    // Times (0: none).
    uint32_t lastReadNotification = 0;
    uint32_t lastReception = 0;
    uint32_t responsePendingSince = 0;
    uint32_t broadcastWhileWaitingAt = 0;

    bool positionReceived = false;
    uint64_t bytesReceived = 0;
    uint64_t framesReceived = 0;
    uint32_t recentFrames = 0;
    size_t highestFill = 0;
    uint32_t emptyReadRetries = 0;
    uint32_t wrongSourceLoggedAt = 0;    // 0: never
    uint32_t wrongSourceUnlogged = 0;    // dropped since that line
    wire::BlockSequence sequence;

    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kReceiveBufferSize]};
    size_t fill = 0;
};

struct ReceiveContext {
    ReceiveState& rx;
    OffsetStore& store;
    SlotTable& slots;
    NetSeams seams;
    ReadSocket socket;
    ReceiveHooks hooks;
};

// Returns the block length (header included) copied to out (kReceiveBufferSize bytes), 0 for none,
// -1 for a connection reset.
long GetRecv(ReceiveContext& c, uint8_t* out, bool flush, uint8_t* fUsed);
// 0 when every block was accepted, 1 at the first rejected block.
int ProcessBlocks(ReceiveContext& c, uint8_t* buffer, size_t length);
void ScanResponse(ReceiveContext& c, uint8_t* payload, size_t length);
void ProcessResponse(ReceiveContext& c);
// One read notification. work: a buffer of kReceiveBufferSize bytes, or null when none could be had.
void OnRead(ReceiveContext& c, uint8_t* work);

}  // namespace kovenet::client::net
