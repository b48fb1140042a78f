// Socket server rules that need no socket (tails of stream sends, accept errors, UDP senders).
#include "server/socket_rules.h"

#include <algorithm>

#include "wire/block.h"

namespace kovenet::server {

void SendTail::Keep(const uint8_t* block, size_t blockLength, size_t alreadySent, bool data, bool maxed)
{
    bytes.assign(block, block + blockLength);
    sent = std::min(alreadySent, blockLength);
    dataBlock = data;
    full = maxed;
    length = static_cast<uint32_t>(blockLength);
}

void SendTail::Clear()
{
    // Released, not only emptied: a slow client would otherwise keep 32 KB for good.
    std::vector<uint8_t>().swap(bytes);
    sent = 0;
    dataBlock = false;
    full = false;
    length = 0;
}

SendStep DrainTail(SendTail& tail, int (*send)(void* context, const uint8_t* data, size_t length), void* context)
{
    while (tail.Pending()) {
        const int r = send(context, tail.bytes.data() + tail.sent, tail.Left());
        if (r < 0) return SendStep::Failed;
        if (r == 0) return SendStep::Blocked;
        tail.sent += std::min(static_cast<size_t>(r), tail.Left());
    }
    return SendStep::Done;
}

bool AcceptErrorBreaksListener(int error)
{
    switch (error) {
    case 10022:  // WSAEINVAL: not listening
    case 10038:  // WSAENOTSOCK
    case 10045:  // WSAEOPNOTSUPP
    case 10050:  // WSAENETDOWN
    case 10093:  // WSANOTINITIALISED
        return true;
    default:
        // Resets and aborts before the accept, out of buffers or handles: the next connection
        // may well succeed, and restarting would disconnect everyone for nothing.
        return false;
    }
}

bool DatagramOpensSlot(const uint8_t* datagram, size_t length, bool ignoreSumcheck)
{
    if (length < wire::kBlockHeaderSize) return false;
    const wire::BlockHeader h = wire::ReadBlockHeader(datagram);
    if (h.ulSize == 0 || static_cast<uint64_t>(h.ulSize) + wire::kBlockHeaderSize > length) return false;
    if (ignoreSumcheck) return true;
    return wire::CheckBlock(datagram, h.ulSize + wire::kBlockHeaderSize).status == wire::BlockStatus::Accepted;
}

bool UdpMaySendData(bool proven) { return proven; }

bool LogThrottle::Allow(uint32_t nowMs, uint32_t& suppressedBefore, uint32_t perWindow, uint32_t windowMs)
{
    suppressedBefore = 0;
    if (!started || nowMs - windowStart >= windowMs) {
        started = true;
        windowStart = nowMs;
        inWindow = 0;
    }
    if (inWindow >= perWindow) {
        ++suppressed;
        return false;
    }
    ++inWindow;
    suppressedBefore = suppressed;
    suppressed = 0;
    return true;
}

}  // namespace kovenet::server
