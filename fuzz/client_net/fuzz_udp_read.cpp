// Kovelon's UDP read fed datagrams from the server and from anyone else: whole, cut off for want of
// room, or refused, in any order; the receive path must keep to its buffer, its time and its log limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client/net/receive_path.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::net;

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t now = 1000;
    size_t logLines = 0;
};

// Each datagram: [flags, length lo, length hi, bytes...]. Flags bit 0: from the server; bit 1:
// cut off (message too long); bit 2: a socket error instead; bits 3-7: milliseconds that pass.
ReadResult ReadDatagram(void* ctx, uint8_t* into, size_t room)
{
    auto* f = static_cast<Feed*>(ctx);
    if (f->size - f->at < 3) return ReadResult{ReadKind::Error, 0, kRecvWouldBlock};
    const uint8_t flags = f->data[f->at];
    size_t len = static_cast<size_t>(f->data[f->at + 1]) | static_cast<size_t>(f->data[f->at + 2]) << 8;
    f->at += 3;
    if (len > f->size - f->at) len = f->size - f->at;
    const uint8_t* bytes = f->data + f->at;
    f->at += len;
    f->now += flags >> 3;
    if (flags & 4) return ClassifyDatagram(-1, len % 2 ? kErrorConnectionReset : kErrorInvalidArgument, true);
    const bool cut = (flags & 2) != 0;
    const size_t n = len < room ? len : room;
    std::memcpy(into, bytes, n);
    return ClassifyDatagram(cut ? -1 : static_cast<long>(n), cut ? kErrorMessageTooLong : 0, (flags & 1) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    static std::vector<uint8_t> work(kReceiveBufferSize);
    SlotTable slots;
    ReceiveState rx;
    rx.udp = true;
    rx.state = 1;
    rx.waitingRecognition = (data[0] & 1) != 0;
    Feed feed{data + 1, size - 1};
    NetSeams seams;
    seams.ctx = &feed;
    seams.nowMs = [](void* ctx) { return static_cast<Feed*>(ctx)->now; };
    seams.sleepMs = [](void* ctx, uint32_t ms) { static_cast<Feed*>(ctx)->now += ms; };
    seams.log = [](void* ctx, const std::string&) { ++static_cast<Feed*>(ctx)->logLines; };
    ReceiveContext c{rx, *store, slots, seams, {}, {}};
    c.socket.ctx = &feed;
    c.socket.read = ReadDatagram;
    // As many notifications as it takes to use the input up; each must end by itself.
    for (int i = 0; i < 64 && feed.size - feed.at >= 3; ++i) OnRead(c, work.data());
    if (rx.fill > kReceiveBufferSize) __builtin_trap();
    return 0;
}
