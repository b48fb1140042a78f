// The serial device rings driven by arbitrary steps against a plain model: bytes that enter the
// receive ring come out in order and only by the read rules, the send ring hands the writer
// exactly what was queued, and the counters never leave the ring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "client/lua/com_lib.h"

using namespace kovenet::lua;

namespace {

// A model device whose reads return a counting byte sequence, so the order of bytes the ring keeps
// can be checked against what was sent.
struct Port {
    uint32_t offer = 0;           // bytes the device has ready for the next read
    uint8_t next = 0;             // the value of the next byte it sends
    std::vector<uint8_t> lastRead;
    std::vector<uint8_t> written;
};

// Returns min(size, offer) bytes, continuing the sequence from next; lastRead holds exactly this
// call's bytes and offer drops by the same count.
int32_t Read(void*, void* port, uint8_t* destination, uint32_t size, uint32_t*)
{
    auto* p = static_cast<Port*>(port);
    const uint32_t n = size < p->offer ? size : p->offer;
    p->lastRead.clear();
    for (uint32_t i = 0; i < n; ++i) {
        destination[i] = p->next;
        p->lastRead.push_back(p->next++);
    }
    p->offer -= n;
    return static_cast<int32_t>(n);
}

// Only the latest write is kept, since assign replaces the previous contents.
int32_t Write(void*, void* port, const uint8_t* source, uint32_t size, uint32_t*)
{
    auto* p = static_cast<Port*>(port);
    p->written.assign(source, source + size);
    return static_cast<int32_t>(size);
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeviceLayer layer;
    layer.ops.read = Read;
    layer.ops.write = Write;
    Port port;
    DeviceRecord d;
    d.port = &port;
    // Byte 0 sets the send chunk limit in 1..kMaxSendChunk; the ops follow in triples (op, a, b),
    // with a = byte * 8 in 0..2040, and a trailing partial triple is ignored.
    d.maxSendChunk = 1 + (size > 0 ? data[0] % kMaxSendChunk : 0);
    std::deque<uint8_t> inRing;
    std::deque<uint8_t> queued;
    uint8_t sendValue = 0;
    for (size_t i = 1; i + 2 < size; i += 3) {
        const uint8_t op = data[i] % 4;
        const uint32_t a = data[i + 1] * 8u;
        const uint8_t b = data[i + 2];
        if (op == 0) {
            port.offer = a;
            const uint32_t before = d.receive.count;
            // The reader may keep fewer bytes than the device gave only when the ring was already
            // full; kept bytes are appended to the model in order.
            ReaderPass(layer, d);
            const uint32_t added = d.receive.count - before;
            Check(added <= port.lastRead.size());
            if (before < kRingSize)
                Check(added == port.lastRead.size());
            inRing.insert(inRing.end(), port.lastRead.begin(), port.lastRead.begin() + added);
        } else if (op == 1) {
            // min runs from -1 to 14 and max from 1 to kRingSize; a terminator is used only when
            // b's top bit is set, e.g. b = 0x85 gives min 4 and terminator a & 0xFF.
            const int32_t min = static_cast<int32_t>(b % 16) - 1;
            const uint32_t terminator = (b & 0x80) ? (a & 0xFF) : kComNoTerminator;
            const uint32_t max = 1 + a % kRingSize;
            uint8_t out[kRingSize];
            const uint32_t n = TakeReceived(d, out, min, max, terminator);
            Check(n <= max && n <= inRing.size());
            for (uint32_t k = 0; k < n; ++k) {
                Check(out[k] == inRing.front());
                inRing.pop_front();
                // A terminator byte may appear only as the last byte taken.
                if (terminator < 256 && k + 1 < n)
                    Check(out[k] != terminator);
            }
        } else if (op == 2) {
            // Queues up to 1099 bytes; SendQueue must succeed exactly when they fit in SendFree,
            // and a refused batch rewinds sendValue so the model's sequence stays unbroken.
            std::vector<uint8_t> bytes(a % 1100);
            for (uint8_t& x : bytes)
                x = sendValue++;
            const bool fits = bytes.size() <= SendFree(d.send);
            Check(SendQueue(d.send, bytes.data(), static_cast<uint32_t>(bytes.size())) == fits);
            if (fits)
                queued.insert(queued.end(), bytes.begin(), bytes.end());
            else
                sendValue = static_cast<uint8_t>(sendValue - bytes.size());
        } else {
            port.written.clear();
            WriterPass(layer, d);
            // One writer pass may write at most maxSendChunk bytes, only bytes already queued and
            // in queue order.
            Check(port.written.size() <= d.maxSendChunk && port.written.size() <= queued.size());
            for (uint8_t x : port.written) {
                Check(x == queued.front());
                queued.pop_front();
            }
        }
        // After every op the receive ring matches the model and its indices stay below kRingSize;
        // the send queue matches its model and stays strictly below kRingSize.
        Check(d.receive.count == inRing.size() && d.receive.count <= kRingSize);
        Check(d.receive.insert < kRingSize && d.receive.take < kRingSize);
        Check(SendQueued(d.send) == queued.size() && queued.size() < kRingSize);
    }
    return 0;
}
