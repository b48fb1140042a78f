// A request met wholly from the store skips its block: it must answer exactly as the full path does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "wire/le.h"

namespace kovenet::client::test {
namespace {

// The conditions a request meets besides its records.
enum Condition : unsigned {
    // The conditions are bit flags combined with bitwise or, and kPlain, being zero, sets none of
    // them; the last entry of the test's list combines three.
    kPlain = 0,
    kIdle = 1 << 0,         // PollInterval has passed: the first read goes out as the poll
    kTickDue = 1 << 1,      // the once-per-second timing-down tick is due
    kDebug = 1 << 2,        // full debug logging
    kLogged = 1 << 3,       // request lines and monitor dumps are taken
    kFiddle = 1 << 4,       // FiddleRCV4
    kRemote = 1 << 5,       // from another process (offset events are polled)
    kNoStatus = 1 << 6,     // the KeySend and shutdown bytes have not arrived
    kInternal = 1 << 7,     // Log=INTERNAL: the first record is dumped in each pass
};

// One engine and store with recording seams; two of them run the same request side by side.
struct Side {
    // The store is declared before the engine because members initialise in declaration order and
    // CreateRequestEngine takes the store by reference.
    std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    std::unique_ptr<RequestEngine> engine = CreateRequestEngine(*store);
    // A fake clock read by both the store's tickMs hook and the engine's nowMs seam. It starts at
    // 100000 so the constructor's subtractions of 5000 and 1000 stay positive.
    uint32_t now = 100000;
    // A copy of every block handed to sendBlock, kept so the two sides' traffic can be compared
    // byte for byte.
    std::vector<Bytes> sent;
    std::vector<std::string> events;  // log lines, request lines, monitor dumps, polls, in order

    // The only difference between the two sides built for a case is shortcut, stored in
    // engine->metShortcut. Every seam and hook records into this Side through ctx.
    explicit Side(unsigned when, bool shortcut)
    {
        engine->metShortcut = shortcut;
        CoreLog& log = store->log;
        log.config.level = (when & kInternal) ? 0x24 : 4;
        log.config.debug = (when & kDebug) ? -1 : 0;
        log.seam.ctx = this;
        // The prefixes keep log lines, dumps, monitor calls, request lines and polls apart in the
        // single ordered events list.
        log.seam.line = [](void* ctx, const char* text, unsigned) { Note(ctx, std::string("line ") + text); };
        log.seam.dump = [](void* ctx, const uint8_t* b, size_t n) { Note(ctx, "dump " + Hex(b, n)); };
        StoreHooks& h = store->hooks;
        h.ctx = this;
        h.tickMs = [](void* ctx) { return static_cast<Side*>(ctx)->now; };
        // Any file-copy-status read is filled with 0x5C, so both sides answer it with identical
        // bytes.
        h.fileCopyStatus = [](void*, uint32_t, uint8_t* data, uint32_t size) { std::memset(data, 0x5C, size); };
        // The monitor hook is installed only under kLogged. In every other condition it stays
        // unset, and that path is compared too.
        if (when & kLogged)
            h.monitor = [](void* ctx, int type, uint32_t offset, const uint8_t* b, uint32_t n, uint32_t) {
                Note(ctx, "monitor " + std::to_string(type) + " " + std::to_string(offset) + " " + Hex(b, n));
            };
        if (when & kRemote)
            h.luaOffsetPoll = [](void* ctx) { Note(ctx, "poll"); };
        store->settings.fiddleRcv4 = (when & kFiddle) != 0;
        EngineSeams& k = engine->seams;
        k.ctx = this;
        k.nowMs = [](void* ctx, bool) { return static_cast<Side*>(ctx)->now; };
        // Each sleep advances the fake clock, and a zero-millisecond sleep still advances it by
        // one. A loop that sleeps 0 therefore sees time move, and the final now values can be
        // compared.
        k.sleepMs = [](void* ctx, uint32_t ms) { static_cast<Side*>(ctx)->now += ms == 0 ? 1 : ms; };
        // The block is copied and then freed here. This is what lets ExpectSame require
        // buffers.current to be back at zero after the request.
        k.sendBlock = [](void* ctx, uint8_t* block, uint32_t length) {
            auto* t = static_cast<Side*>(ctx);
            t->sent.emplace_back(block, block + length);
            FreeBuffer(t->engine->buffers, block);
        };
        k.connectionState = [](void*) { return 1; };
        if (when & kLogged)
            k.requestLog = [](void* ctx, uint32_t offset, uint32_t size, const uint8_t* data, uint32_t, bool isRead,
                              uint8_t) {
                Note(ctx, "request " + std::to_string(offset) + " " + std::to_string(isRead) + " " +
                              (data ? Hex(data, size) : std::string("-")));
            };
        // With now at 100000, kIdle sets lastDataSendTime to 95000 and kTickDue sets lastTick to
        // 99000. Without those flags both equal now.
        engine->optimiser.lastDataSendTime = (when & kIdle) ? now - 5000 : now;
        engine->optimiser.lastTick = (when & kTickDue) ? now - 1000 : now;
    }

    static void Note(void* ctx, std::string text) { static_cast<Side*>(ctx)->events.push_back(std::move(text)); }
    // Uppercase, two hex digits per byte, e.g. {0x0A, 0xFF} becomes "0AFF". The three-char buffer
    // holds the two digits and snprintf's terminating NUL.
    static std::string Hex(const uint8_t* b, size_t n)
    {
        std::string s;
        char two[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02X", b[i]);
            s += two;
        }
        return s;
    }

    // Feeds bytes as if received from the server. The second flag is false, so they are taken as
    // they are; the store tests pass true for run-length encoded records.
    void Arrive(uint32_t offset, const Bytes& data)
    {
        ProcessRead(*store, true, false, offset, static_cast<uint32_t>(data.size()), data.data(), 0);
    }

    // Points a fresh slot's view at the whole area, padding included; viewOffset tells the engine
    // where the records start. The last argument is true for a local request and false for a
    // remote one.
    int Run(Bytes& area, uint32_t viewOffset, bool remote)
    {
        RequestSlot* slot = AllocSlot(engine->slots);
        slot->view = area.data();
        slot->viewSize = area.size();
        return ProcessRequest(*engine, slot, 0, viewOffset, !remote);
    }
};

// One request layout run under every condition.
struct Shape {
    const char* name;
    Bytes records;          // as the application wrote them, end marker included
    uint32_t viewOffset;    // bytes of padding in front of the records
    bool allocatesNothing;  // under kPlain: met wholly (the shortcut), or no block at all
};

// Builds count reads of size bytes at first, first + step, and so on. For example, KnownReads(3,
// 4) reads 0x0500, 0x0520 and 0x0540, all inside the range Prepare fills.
Bytes KnownReads(size_t count, uint32_t size, uint32_t first = 0x0500, uint32_t step = 0x20)
{
    AreaBuilder b;
    for (size_t i = 0; i < count; ++i)
        b.Read(first + static_cast<uint32_t>(i) * step, size);
    return b.End();
}

// Twelve shapes expect no allocation, then seven expect one. The last two are malformed areas,
// which also expect no block under kPlain.
std::vector<Shape> Shapes()
{
    std::vector<Shape> v;
    v.push_back({"twenty known reads", KnownReads(20, 4), 0, true});
    v.push_back({"sizes", AreaBuilder().Read(0x0500, 1).Read(0x0510, 2).Read(0x0520, 3).Read(0x0530, 5)
                              .Read(0x0540, 8).Read(0x0550, 16).Read(0x0600, 300).End(), 0, true});
    v.push_back({"pass-0 offsets among others",
                 AreaBuilder().Read(0x0FF0, 4).Read(0x0500, 4).Read(0xD008, 4).Read(0xCC04, 2).End(), 0, true});
    v.push_back({"bit-23 mirror", AreaBuilder().Read(0x810000, 4).Read(0x8FFFFC, 4).End(), 0, true});
    v.push_back({"empty read", AreaBuilder().Read(0x0500, 0).Read(0x0504, 4).End(), 0, true});
    v.push_back({"registered, not arrived", AreaBuilder().Read(0x0500, 4).Read(0x7000, 4).End(), 0, true});
    v.push_back({"never-sent destination", AreaBuilder().Read(0x7100, 4, 0x7FFFFFFF).Read(0x7200, 2, 0x80000001).End(),
                 0, true});
    v.push_back({"extended area present", AreaBuilder().Read(0x100005, 12).Read(0x140000, 8).End(), 0, true});
    v.push_back({"kind 0x101", AreaBuilder().Raw(0x101).Raw(0x0500).Raw(4).Raw(0).Raw(0).End(), 0, true});
    // Three more reads than kPlannedReadsMax, each 2 bytes and 4 apart, so the count goes past
    // that limit while every byte stays known.
    v.push_back({"many reads", KnownReads(kPlannedReadsMax + 3, 2, 0x0500, 4), 0, true});
    // With 0x10000 - 30 bytes of padding, the records begin 30 bytes before the view's 64K mark
    // and their data lies beyond it.
    v.push_back({"data past the view's first 64K", KnownReads(3, 4), 0x10000 - 30, true});
    v.push_back({"at a view offset", KnownReads(3, 4), 40, true});
    // Nothing arrived or was registered at 0x7300, so this read cannot be met from the store.
    v.push_back({"unknown read", AreaBuilder().Read(0x0500, 4).Read(0x7300, 4).End(), 0, false});
    v.push_back({"extended area absent", AreaBuilder().Read(0x250010, 4).End(), 0, false});
    // Inside the mirrored space yet of the extended form: the area base read carries data bytes.
    v.push_back({"extended form below 0x100000",
                 AreaBuilder().Read(0x0500, 4).Read(0x050010, 6).Read(0x0520, 4).End(), 0, false});
    v.push_back({"64-bit read", AreaBuilder().Read64(0x0500, 4, 0x1234567890ull).End(), 0, false});
    v.push_back({"with a write", AreaBuilder().Read(0x0500, 4).Write(0x5000, {1, 2}).End(), 0, false});
    v.push_back({"with a special", AreaBuilder().Read(0x0500, 4).Special(3, {1}).End(), 0, false});
    v.push_back({"file copy status", AreaBuilder().Read(0x1000004, 4).End(), 0, false});
    v.push_back({"bad record after known reads",
                 AreaBuilder().Read(0x0500, 4).Raw(1).Raw(0x0504).Raw(0x7FFFFFF0).Raw(0).End(), 0, true});
    // Taking .bytes without End() leaves the area with no end marker.
    v.push_back({"no end marker", AreaBuilder().Read(0x0500, 4).Raw(0).bytes, 0, true});
    return v;
}

// Both sides start from the same store: the status bytes, the reads' bytes, one need registered
// and extended area 1 holding a keyed table.
void Prepare(Side& side, unsigned when)
{
    // 0x1000 bytes from 0x0500 cover every default KnownReads offset and the "sizes" reads up to
    // 0x0600 + 300. The i * 7 + 3 pattern makes neighbouring bytes differ, so a misplaced copy
    // shows.
    Bytes all(0x1000);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i * 7 + 3);
    side.Arrive(0x0500, all);
    side.Arrive(0x0FF0, Seq(16, 0x40));
    side.Arrive(0xCC04, Seq(8, 0x50));
    side.Arrive(0xD000, Seq(16, 0x60));
    // These two arrivals back the bit-23 reads: 0x810000 and 0x8FFFFC are served from 0x10000 and
    // 0xFFFFC, as StoreOffset maps them in the store tests.
    side.Arrive(0x10000, {0xA1, 0xA2, 0xA3, 0xA4});
    side.Arrive(0xFFFFC, {0xB1, 0xB2, 0xB3, 0xB4});
    side.store->Data[0x032E] = 0x11;
    side.store->Data[0x0EC6] = 0x22;
    // Two 12-byte entries in the layout length, flag, key, three values: key 5 with values 1, 2, 3
    // and key 9 with values 4, 5, 6. The "extended area present" shape reads key 5 through
    // 0x100005.
    const Bytes table = {12, 0, 0, 0, 5, 0, 1, 0, 2, 0, 3, 0, 12, 0, 0, 0, 9, 0, 4, 0, 5, 0, 6, 0};
    side.Arrive(0x140000 | 0x40000, table);
    // Byte 0x7003 gets data and a ReadCount but is never marked known. The "registered, not
    // arrived" read of 4 bytes at 0x7000 ends on it, and a read whose last byte is registered
    // counts as met.
    side.store->Data[0x7000 + 3] = 0x77;
    side.store->ReadCount[0x7000 + 3] = 2;
    // Under kNoStatus the 19 bytes from 0x330F, which include 0x330F and 0x3320, never arrive.
    if (!(when & kNoStatus))
        side.Arrive(0x330F, Bytes(19, 0));
}

void ExpectSame(Side& a, Side& b, const std::string& what)
{
    EXPECT_EQ(a.sent, b.sent) << what;
    EXPECT_EQ(a.events, b.events) << what;
    EXPECT_EQ(a.now, b.now) << what;
    const OffsetStore& x = *a.store;
    const OffsetStore& y = *b.store;
    // The whole Data, Known and ReadCount arrays are compared, so need registrations and
    // countdowns made by either path must match byte for byte.
    EXPECT_EQ(std::memcmp(x.Data.data(), y.Data.data(), kStoreSize), 0) << what;
    EXPECT_EQ(std::memcmp(x.Known.data(), y.Known.data(), kStoreSize), 0) << what;
    EXPECT_EQ(std::memcmp(x.ReadCount.data(), y.ReadCount.data(), kStoreSize), 0) << what;
    const OptimiserState& p = a.engine->optimiser;
    const OptimiserState& q = b.engine->optimiser;
    EXPECT_EQ(p.lastTick, q.lastTick) << what;
    EXPECT_EQ(p.dataRequest.load(), q.dataRequest.load()) << what;
    EXPECT_EQ(p.destinations.next, q.destinations.next) << what;
    EXPECT_TRUE(p.destinations.entries == q.destinations.entries) << what;
    EXPECT_EQ(a.engine->slots.highWater, 0) << what;
    EXPECT_EQ(b.engine->slots.highWater, 0) << what;
    EXPECT_EQ(a.engine->buffers.current.load(), 0) << what;
}

TEST(MetShortcut, AnswersExactlyAsTheFullPath)
{
    const unsigned conditions[] = {kPlain, kIdle,     kTickDue,  kDebug, kLogged, kFiddle,
                                   kRemote, kNoStatus, kInternal, kLogged | kRemote | kFiddle};
    for (const Shape& shape : Shapes()) {
        for (unsigned when : conditions) {
            const std::string what = std::string(shape.name) + " / conditions " + std::to_string(when);
            Side fast(when, true);
            Side full(when, false);
            ASSERT_TRUE(fast.engine && full.engine);
            Prepare(fast, when);
            Prepare(full, when);
            // Both areas start identical: 0xAB padding followed by the records. After Run they
            // must still be equal, answers included.
            Bytes padding(shape.viewOffset, 0xAB);
            Bytes areaFast = padding;
            areaFast.insert(areaFast.end(), shape.records.begin(), shape.records.end());
            Bytes areaFull = areaFast;
            // Cleared after Prepare so only events raised by the request itself are compared.
            fast.events.clear();
            full.events.clear();

            EXPECT_EQ(fast.Run(areaFast, shape.viewOffset, (when & kRemote) != 0),
                      full.Run(areaFull, shape.viewOffset, (when & kRemote) != 0))
                << what;
            EXPECT_EQ(areaFast, areaFull) << what;
            ExpectSame(fast, full, what);
            // The comparison means something only if the shortcut really ran where it should.
            if (when == kPlain) {
                EXPECT_EQ(fast.engine->buffers.allocated.load() == 0, shape.allocatesNothing) << what;
            }
        }
    }
}

// All twenty reads are known, so each of the three runs returns 1 without sending or allocating
// anything.
TEST(MetShortcut, MetRequestAllocatesNothingAndIsAnsweredFromTheStore)
{
    Side side(kPlain, true);
    Prepare(side, kPlain);
    Bytes area = KnownReads(20, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(side.Run(area, 0, false), 1);
    EXPECT_TRUE(side.sent.empty());
    EXPECT_EQ(side.engine->buffers.allocated.load(), 0);
    for (size_t i = 0; i < 20; ++i) {
        // Each 4-byte read record is 20 bytes long with its data at byte 16. For i = 2 that is
        // area bytes 56 to 59, compared with Data from 0x0540 to 0x0543.
        const size_t data = i * 20 + 16;
        EXPECT_EQ(Bytes(area.begin() + static_cast<long>(data), area.begin() + static_cast<long>(data + 4)),
                  Bytes(side.store->Data.begin() + 0x0500 + 0x20 * i, side.store->Data.begin() + 0x0504 + 0x20 * i))
            << i;
    }
}

}  // namespace
}  // namespace kovenet::client::test
