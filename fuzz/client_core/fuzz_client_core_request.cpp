// Fuzz target: request areas and store states of any shape through ProcessRequestData (both passes,
// via ProcessRequest) and MakeSmallerRequest, each over a buffer of exactly the bytes it may use,
// with and without the shortcut for requests met from the store (which must answer alike); the
// same bytes also as a mapping name and as a Deny setting.
//
// Input: 16 control bytes, then the request area.
//   c[0]  bit 0 idle, bit 1 connected, bit 2 debug logging, bit 3 LogDeny, bit 4 application id,
//         bit 5 NoLocalCopy, bit 6 extended area 1 present, bit 7 Log=INTERNAL
//   c[1]  view offset (0-255)
//   c[2]  bits 0-6 spare bytes behind the raw block given to MakeSmallerRequest, bit 7 request
//         lines logged (the request log seam reads every byte it is shown)
//   c[3..14] four arrived ranges: 20-bit offset (3 bytes, top nibble dropped) ... one length byte each
//            (c[3..5] offset, c[6] length, and so on for three ranges; c[15] a Deny length)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "client/core/request_engine.h"
#include "wire/le.h"

namespace {

using namespace kovenet::client;

struct World {
    std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    std::unique_ptr<RequestEngine> engine = store ? CreateRequestEngine(*store) : nullptr;
    uint32_t now = 100000;
    int connection = 1;
    std::vector<uint8_t> sent;  // every block sent for the current input, back to back
};

// Two worlds go through the same inputs in lockstep; the second never takes the shortcut for
// requests met from the store, so any difference the shortcut makes shows.
World& TheWorld(int which)
{
    static World w[2];
    return w[which];
}

void Setup(World& w, const uint8_t* c)
{
    OffsetStore& s = *w.store;
    RequestEngine& e = *w.engine;
    StoreReset(s);
    s.settings = StoreSettings{};
    s.settings.noLocalCopy = (c[0] & 0x20) != 0;
    s.log.config = LogConfig{};
    s.log.config.debug = (c[0] & 4) ? -1 : 0;
    s.log.config.logDeny = (c[0] & 8) != 0;
    s.log.config.level = (c[0] & 0x80) ? 0x20 : 4;
    s.log.seam.line = [](void*, const char*, unsigned) {};
    s.log.seam.dump = [](void*, const uint8_t*, size_t) {};
    s.hooks.ctx = &w;
    s.hooks.tickMs = [](void* ctx) { return static_cast<World*>(ctx)->now; };
    const uint8_t table[24] = {12, 0, 0, 0, 5, 0, 1, 0, 2, 0, 3, 0, 12, 0, 0, 0, 9, 0, 4, 0, 5, 0, 6, 0};
    if (c[0] & 0x40)
        ProcessRead(s, true, false, 0x140000, sizeof table, table, 0);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* r = c + 3 + 4 * i;
        const uint32_t offset = (r[0] | (r[1] << 8) | (r[2] << 16)) & 0xFFFFF;
        std::vector<uint8_t> bytes(r[3], static_cast<uint8_t>(i + 1));
        ProcessRead(s, true, false, offset, r[3], bytes.data(), 0);
    }
    e.deny = DenyTable{};
    char deny[32];
    std::snprintf(deny, sizeof deny, "3110,%u,5000,2", static_cast<unsigned>(c[15]));
    DenyParse(e.deny, deny, 0);
    e.optimiser.lastDataSendTime = (c[0] & 1) ? w.now - 5000 : w.now;
    w.connection = (c[0] & 2) ? 1 : 0;
    EngineSeams& k = e.seams;
    k.ctx = &w;
    k.nowMs = [](void* ctx, bool) { return static_cast<World*>(ctx)->now; };
    k.sleepMs = [](void* ctx, uint32_t ms) { static_cast<World*>(ctx)->now += ms + 1; };
    k.sendBlock = [](void* ctx, uint8_t* block, uint32_t length) {
        auto* world = static_cast<World*>(ctx);
        world->sent.insert(world->sent.end(), block, block + length);
        FreeBuffer(world->engine->buffers, block);
    };
    k.connectionState = [](void* ctx) { return static_cast<World*>(ctx)->connection; };
    k.luaWriteIntercept = [](void*, uint32_t offset, uint32_t) { return offset == 0x6666; };
    k.requestLog = nullptr;
    if (c[2] & 0x80)
        k.requestLog = [](void*, uint32_t, uint32_t size, const uint8_t* bytes, uint32_t, bool, uint8_t) {
            volatile uint8_t sink = 0;
            for (uint32_t i = 0; bytes && i < size; ++i)
                sink = static_cast<uint8_t>(sink + bytes[i]);
        };
}

}  // namespace

namespace {

// The request and optimiser runs of one input on one world; the request area's bytes afterwards
// are left in area.
void RunRequests(World& w, const uint8_t* c, const uint8_t* bytes, size_t areaSize, std::unique_ptr<uint8_t[]>& area)
{
    const uint32_t appId = (c[0] & 0x10) ? 4321 : 0;
    // The request area: exactly its bytes, so any read or write past it is caught.
    {
        area.reset(new uint8_t[areaSize ? areaSize : 1]);
        std::memcpy(area.get(), bytes, areaSize);
        RequestSlot* slot = AllocSlot(w.engine->slots);
        slot->view = area.get();
        slot->viewSize = areaSize;
        ProcessRequest(*w.engine, slot, 0, c[1], true);
        // Pass 0 with an application id as well (write intercept, no local shortcut), on a copy.
        std::unique_ptr<uint8_t[]> again(new uint8_t[areaSize ? areaSize : 1]);
        std::memcpy(again.get(), bytes, areaSize);
        slot = AllocSlot(w.engine->slots);
        slot->view = again.get();
        slot->viewSize = areaSize;
        ProcessRequestData(*w.engine, *slot, c[1], 0, appId, false);
        ProcessRequestData(*w.engine, *slot, c[1], 1, appId, false);
        FreeSlot(*w.engine, slot, 0);
    }

    // The same bytes as a block for the optimiser, with only a few spare bytes to grow into.
    {
        const size_t length = 11 + areaSize;
        const size_t capacity = length + (c[2] & 0x7F);
        std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
        std::memset(block.get(), 0, 11);
        std::memcpy(block.get() + 11, bytes, areaSize);
        bool needed = false;
        uint32_t neededOffset = 0;
        const size_t out = MakeSmallerRequest(*w.engine, block.get(), length, capacity, &needed, &neededOffset, appId);
        if (out > capacity || (out != 0 && out < 11))
            __builtin_trap();
        if (out != 0 && kovenet::wire::LoadU32(block.get()) != out - 11)
            __builtin_trap();
    }
    if (w.engine->slots.highWater != 0 || w.engine->waiters.load() != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kControl = 16;
    World& w = TheWorld(0);
    World& full = TheWorld(1);
    if (!w.engine || !full.engine || size < kControl)
        return 0;
    const uint8_t* c = data;
    const size_t areaSize = size - kControl;
    full.engine->metShortcut = false;
    std::unique_ptr<uint8_t[]> area;
    std::unique_ptr<uint8_t[]> fullArea;
    for (World* world : {&w, &full}) {
        Setup(*world, c);
        world->sent.clear();
        RunRequests(*world, c, data + kControl, areaSize, world == &w ? area : fullArea);
    }
    if (w.sent != full.sent || std::memcmp(area.get(), fullArea.get(), areaSize) != 0 || w.now != full.now ||
        w.engine->optimiser.lastTick != full.engine->optimiser.lastTick ||
        w.engine->optimiser.destinations.next != full.engine->optimiser.destinations.next)
        __builtin_trap();

    // The other outside texts of this subsystem: a mapping name and a Deny setting.
    const std::string_view text(reinterpret_cast<const char*>(data + kControl), areaSize);
    ParseClientAppName(text);
    static DenyTable deny;
    deny.count = 0;
    DenyParse(deny, text, c[1] & 3);
    if (deny.count > kDenyMax)
        __builtin_trap();
    for (size_t i = 1; i < deny.count; ++i)
        if (deny.entries[i - 1].start > deny.entries[i].start)
            __builtin_trap();
    return 0;
}
