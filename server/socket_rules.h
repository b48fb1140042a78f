// Socket server rules that need no socket: the unsent tail of a TCP block, what one network
// address may hold, which accept errors mean the listener itself is broken, and what a UDP
// sender is sent before it has shown that it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovenet::server {

// The pool of block buffers shared by reception and sending. Reception may hold at most this
// many (partial blocks waiting for their rest); sending takes one at a time and gives it back
// within the same call, so it always finds one.
constexpr int kPoolBuffers = 16;
constexpr int kReadBuffersMax = kPoolBuffers - 2;
// Partial blocks one network address may hold at once.
constexpr int kHeldPartialsPerAddress = 4;

// A stream send that took only part of a block. The peer already holds the first part, so the
// rest must follow before any other byte or its block cutter loses its place. The block counts
// as sent (and its data as confirmed) only when its last byte is out.
struct SendTail {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool dataBlock = false;  // an assembled data block, confirmed when complete
    bool full = false;       // the block did not take every change (the maxed-block rule)
    uint32_t length = 0;     // the whole block's length, for the log lines

    bool Pending() const { return sent < bytes.size(); }
    size_t Left() const { return bytes.size() - sent; }
    void Keep(const uint8_t* block, size_t blockLength, size_t alreadySent, bool data, bool maxed);
    void Clear();
};

enum class SendStep : uint8_t { Done, Blocked, Failed };

// Sends what the tail still holds through send(context, data, length), which returns the bytes
// taken, 0 when the socket can take nothing now, or -1 on an error. Done once the last byte is
// out (the tail is then empty).
SendStep DrainTail(SendTail& tail, int (*send)(void* context, const uint8_t* data, size_t length), void* context);

// Whether an accept failure (or an error carried by the accept notification) means the
// listening socket itself is unusable; any other error concerns one connection attempt only,
// which is dropped while the listener and every connected client carry on.
bool AcceptErrorBreaksListener(int error);

// A UDP sender gets a slot only with a whole block whose sum is right (or, with the sum check
// off, whose size is right); anything else is dropped without taking a slot.
bool DatagramOpensSlot(const uint8_t* datagram, size_t length, bool ignoreSumcheck);

// Whether an assembled data block may go to a UDP sender. Until the sender has shown that it
// receives (a second valid block after its first), the source address may be forged, so what it
// is sent must stay about the size of what it sent: data waits until it proves itself.
bool UdpMaySendData(bool proven);

// Drops log lines beyond a few per interval and counts them, so that a flood of one kind of
// line from the network costs little and the log says how many were left out.
struct LogThrottle {
    uint32_t windowStart = 0;
    uint32_t inWindow = 0;
    uint32_t suppressed = 0;
    bool started = false;
    // True when a line may be written now; suppressedBefore then holds how many were left
    // out since the last written line.
    bool Allow(uint32_t nowMs, uint32_t& suppressedBefore, uint32_t perWindow = 5, uint32_t windowMs = 5000);
};

}  // namespace kovenet::server
