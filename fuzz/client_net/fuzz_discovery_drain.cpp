// Kovelon's discovery drain fed any mailslot messages and datagrams a LAN host may send it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/net/discovery.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::net;

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Each message: [length lo, length hi, bytes...]; a length past the room stands for a cut-off datagram.
int Next(Feed& f, uint8_t* buffer, size_t room)
{
    if (f.size - f.at < 2) return -1;
    size_t len = static_cast<size_t>(f.data[f.at]) | static_cast<size_t>(f.data[f.at + 1]) << 8;
    f.at += 2;
    const size_t claimed = len;
    if (len > f.size - f.at) len = f.size - f.at;
    const size_t n = len < room ? len : room;
    std::memcpy(buffer, f.data + f.at, n);
    f.at += len;
    return claimed > room ? static_cast<int>(room) + 1 : static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    Feed feed{data + 2, size - 2};
    DiscoveryReader reader;
    reader.ctx = &feed;
    reader.readMailslot = [](void* ctx, uint8_t* buffer, size_t room) {
        Feed& f = *static_cast<Feed*>(ctx);
        const int got = Next(f, buffer, room);
        return got > static_cast<int>(room) ? static_cast<int>(room) : got;  // a mailslot never cuts off
    };
    reader.readUdp = [](void* ctx, uint8_t* buffer, size_t room, std::array<uint8_t, 4>* from) {
        *from = {127, 0, 0, 1};
        return Next(*static_cast<Feed*>(ctx), buffer, room);
    };
    DiscoveryEvents events;
    AdvertisementQuery query;
    query.configuredName = (data[0] & 1) ? "MAIN" : "";
    query.configuredFlags = data[0] & 7;
    query.configuredNode.fill(data[1]);
    AdvertisementFound found;
    DrainDiscovery(reader, events, (data[0] & 8) != 0, (data[0] & 16) ? &query : nullptr, &found);
    return 0;
}
