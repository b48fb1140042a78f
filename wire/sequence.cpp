// Client block-sequence check.
#include "wire/sequence.h"

namespace kovenet::wire {

namespace {

// The number that follows n on a 32-bit counter; also 0 after "none".
int64_t Next(int64_t n)
{
    return static_cast<int64_t>(static_cast<uint32_t>(n + 1));
}

}  // namespace

void OnConnect(BlockSequence& s)
{
    s.previous = s.last;
    s.last = kNoBlock;
    s.high = kNoBlock;
    if (s.countdown >= 0) s.countdown = kReconnectCountdown;
}

void OnConnectionReset(BlockSequence& s)
{
    s.countdown = -1;
}

SequenceResult CheckBlockSequence(BlockSequence& s, uint32_t number, uint8_t fUsed, bool udp)
{
    SequenceResult r;
    r.received = number;
    const int64_t n = number;

    // Stale datagrams of the old numbering may still arrive after a reconnection.
    if (udp && s.last != kNoBlock && n > 10 && (s.countdown == kReconnectCountdown || s.countdown < 0)) {
        r.status = SequenceStatus::Discarded;
        r.expected = Next(s.last);
        return r;
    }

    if (s.countdown != 0) {
        if (n == 0) {
            s.last = kNoBlock;
            s.countdown = 0;
        } else {
            if (n == Next(s.previous)) s.last = s.previous;
            // Bounded so a long-lived reset marker cannot run the counter out of range.
            if (s.countdown > INT32_MIN) --s.countdown;
        }
    }

    const int64_t reference = (n == Next(s.high)) ? s.high : s.last;
    s.last = reference;

    if (fUsed & kBroadcastFlag) {
        r.status = SequenceStatus::Broadcast;
        r.expected = Next(reference);
        return r;
    }

    r.expected = Next(reference);
    if (n == Next(reference)) {
        r.status = SequenceStatus::InSequence;
    } else if (reference == kNoBlock) {
        r.status = SequenceStatus::Unchecked;
    } else if (n == reference) {
        r.status = SequenceStatus::Duplicated;
        ++s.duplicated;
    } else if (n > reference) {
        r.status = SequenceStatus::Missed;
        ++s.missed;
    } else {
        r.status = SequenceStatus::Late;
        ++s.late;
    }

    s.high = n > reference ? n : reference;
    s.last = n;
    return r;
}

}  // namespace kovenet::wire
