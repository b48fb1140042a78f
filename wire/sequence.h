// Client block-sequence check: numbers of the server's blocks against the last and highest seen.
#pragma once

#include <cstdint>

namespace kovenet::wire {

constexpr const char kTextSequenceError[] = "Block sequence error: expected %d but received %d";
constexpr const char kTextSequenceErrorAfterReconnect[] =
    "Block sequence error after re-connection, expected %d but received %d (discarded)";
constexpr const char kTextSequenceCounters[] = "Missed blocks: %d, Duplicated blocks: %d, Late blocks: %d)";

constexpr uint8_t kBroadcastFlag = 0x80;  // fUsed bit 7
constexpr int64_t kNoBlock = -1;
constexpr int32_t kReconnectCountdown = 100;

enum class SequenceStatus : uint8_t {
    InSequence,
    Unchecked,   // no reference yet (it is -1): nothing to compare against
    Broadcast,   // fUsed bit 7: not checked, and on UDP not counted as reception
    Duplicated,  // log kTextSequenceError; counted
    Missed,      // log kTextSequenceError; counted
    Late,        // log kTextSequenceError; counted
    Discarded,   // log kTextSequenceErrorAfterReconnect; the block must be dropped
};

struct SequenceResult {
    SequenceStatus status = SequenceStatus::InSequence;
    int64_t expected = 0;   // for the log lines
    uint32_t received = 0;
};

// Sequence numbers are u32 on the wire; -1 (kNoBlock) means "none" and is kept apart from
// 0xFFFFFFFF by holding them in int64_t. The successor of either is 0, as in 32-bit arithmetic.
struct BlockSequence {
    int64_t last = kNoBlock;
    int64_t high = kNoBlock;
    int64_t previous = kNoBlock;
    int64_t countdown = 0;  // negative: the receive path saw the connection reset
    uint32_t missed = 0;
    uint32_t duplicated = 0;
    uint32_t late = 0;
};

// At every (re)connection, before the first block arrives.
void OnConnect(BlockSequence& s);
// The receive path saw the connection reset; the next OnConnect keeps the countdown negative.
void OnConnectionReset(BlockSequence& s);

// number is the block's ulTime; udp says the block came as a datagram.
SequenceResult CheckBlockSequence(BlockSequence& s, uint32_t number, uint8_t fUsed, bool udp);

}  // namespace kovenet::wire
