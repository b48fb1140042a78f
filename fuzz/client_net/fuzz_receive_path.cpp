// Kovelon's receive path fed whatever a server, or anything posing as one, may send: blocks with
// good sums (so the records are walked and stored) and raw bytes, in reads of any size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/net/receive_path.h"
#include "wire/block.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::net;

struct Feed {
    std::deque<std::vector<uint8_t>> reads;
    uint32_t now = 1000;
};

ReadResult ReadNext(void* ctx, uint8_t* into, size_t room)
{
    auto* feed = static_cast<Feed*>(ctx);
    if (feed->reads.empty()) return ReadResult{ReadKind::Error, 0, kRecvWouldBlock};
    std::vector<uint8_t>& front = feed->reads.front();
    const size_t n = front.size() < room ? front.size() : room;
    std::memcpy(into, front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<long>(n));
    if (front.empty()) feed->reads.pop_front();
    return ReadResult{ReadKind::Data, n, 0};
}

// Input: a flags byte, then items of [kind, length lo, length hi, bytes...]. Kind bit 0 makes the
// bytes the payload of a block with a correct header (bit 1 corrupts its sum), otherwise they are
// sent raw; bits 2-7 choose how the stream is cut into reads.
std::deque<std::vector<uint8_t>> MakeReads(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> stream;
    std::vector<size_t> cuts;
    uint32_t sequence = 0;
    size_t i = 0;
    while (size - i >= 3) {
        const uint8_t kind = data[i];
        size_t len = static_cast<size_t>(data[i + 1]) | static_cast<size_t>(data[i + 2]) << 8;
        i += 3;
        if (len > size - i) len = size - i;
        if (kind & 1) {
            std::vector<uint8_t> block(kovenet::wire::kBlockHeaderSize + len);
            if (len > 0) std::memcpy(block.data() + kovenet::wire::kBlockHeaderSize, data + i, len);
            kovenet::wire::MakeBlockHeader(block.data(), static_cast<uint32_t>(len), sequence++, 0);
            if (kind & 2) block[8] ^= 0x5A;
            stream.insert(stream.end(), block.begin(), block.end());
        } else {
            stream.insert(stream.end(), data + i, data + i + len);
        }
        i += len;
        cuts.push_back(stream.size() - static_cast<size_t>(kind >> 2) % (len + 1));
    }
    std::deque<std::vector<uint8_t>> reads;
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut > stream.size()) continue;
        reads.emplace_back(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(cut));
        from = cut;
    }
    if (from < stream.size()) reads.emplace_back(stream.begin() + static_cast<long>(from), stream.end());
    return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    static std::vector<uint8_t> work(kReceiveBufferSize);

    Feed feed;
    feed.reads = MakeReads(data + 1, size - 1);

    ReceiveState rx;
    rx.state = 1;
    rx.udp = (data[0] & 1) != 0;
    rx.debug = (data[0] & 2) != 0;
    rx.blockLogging = (data[0] & 4) != 0;
    rx.fullRequestLogging = (data[0] & 8) != 0;
    rx.waitingRecognition = (data[0] & 16) != 0;
    SlotTable slots;

    NetSeams seams;
    seams.ctx = &feed;
    seams.nowMs = [](void* c) { return static_cast<Feed*>(c)->now; };
    seams.sleepMs = [](void* c, uint32_t ms) { static_cast<Feed*>(c)->now += ms; };
    seams.log = [](void*, const std::string& line) {
        if (line.size() > 1 << 20) __builtin_trap();
    };
    seams.post = [](void*, uint32_t, uint32_t) {};
    seams.reconnect = [](void*) {};

    ReceiveContext c{rx, *store, slots, seams, {}, {}};
    c.socket.ctx = &feed;
    c.socket.read = ReadNext;
    c.hooks.destinationAnswered = [](void*, uint32_t tag) {
        if (tag == 0 || tag >= 0x8000) __builtin_trap();
    };
    // Every byte a dump is given must be readable.
    c.hooks.dumpBlock = [](void*, const uint8_t* block, size_t length, int) {
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum ^ block[i]);
    };
    // One read notification per chunk, as the socket would raise them; bounded by the input.
    for (size_t n = 0; n < 64 && !feed.reads.empty(); ++n) {
        OnRead(c, work.data());
        feed.now += 10;
    }
    if (rx.fill > kReceiveBufferSize) __builtin_trap();
    return 0;
}
