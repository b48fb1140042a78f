// com library and its device layer: the ring rules (with wrap-around and a full ring), the reader
// and writer passes, and the Lua functions and event.com over a fake port whose threads really run.
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// The far end of one fake serial port: what the device sends, what reached it.
struct FakePort {
    // Guards every field below, since the layer's reader and writer threads and the test thread
    // all touch them.
    std::mutex lock;
    // Bytes the device offers; reads take them from the front.
    std::deque<uint8_t> incoming;
    std::string received;
    std::vector<uint32_t> readSizes;
    std::vector<uint32_t> writeSizes;
    int32_t failRead = 0;   // an error code: the next read fails with it
    int32_t failWrite = 0;  // likewise for the next write
    int32_t shortWrite = -1;  // the next write takes only this many bytes
    // Counts output purges only; a held write waits for this count to change.
    int purgedOutput = 0;
    bool closed = false;
    uint32_t gone = 0;  // an error code: the device went away, every read and write fails with it
    bool holdWrites = false;  // writes wait (flow control) until output is purged, then fail
    // True while a held write waits inside the loop in write, so close can record that it came
    // during a write.
    bool inWrite = false;
    int closes = 0;
    bool closedInWrite = false;
};

struct FakeSerial {
    std::mutex lock;
    std::vector<std::string> opened;  // full names
    std::vector<std::pair<uint32_t, uint32_t>> settings;  // speed and handshake of each open
    // Every port handed out, owned here and deleted in the destructor. A test may still inspect a
    // port after the layer closes it.
    std::vector<FakePort*> ports;
    // Opens fail with nullptr, but the attempt is still recorded in opened and settings.
    bool refuse = false;
    // Passed back as the open's maxChunk; the fake's reads and writes do not check it.
    uint32_t chunk = 512;

    ~FakeSerial()
    {
        for (FakePort* p : ports)
            delete p;
    }

    DevicePortOps Ops()
    {
        DevicePortOps ops;
        ops.ctx = this;
        ops.openSerial = [](void* ctx, const char* fullName, uint32_t speed, uint32_t handshake,
                            uint32_t* maxChunk) -> void* {
            auto* f = static_cast<FakeSerial*>(ctx);
            std::lock_guard<std::mutex> hold(f->lock);
            // The name and settings are recorded before the refusal check, so refused attempts are
            // counted too.
            f->opened.push_back(fullName);
            f->settings.emplace_back(speed, handshake);
            if (f->refuse)
                return nullptr;
            *maxChunk = f->chunk;
            f->ports.push_back(new FakePort());
            return f->ports.back();
        };
        ops.read = [](void*, void* port, uint8_t* destination, uint32_t size, uint32_t* error) -> int32_t {
            auto* p = static_cast<FakePort*>(port);
            std::lock_guard<std::mutex> hold(p->lock);
            p->readSizes.push_back(size);
            // A lost device fails every read, and comes before the one-shot failRead, which is
            // cleared once used.
            if (p->gone) {
                *error = p->gone;
                return -1;
            }
            if (p->failRead) {
                *error = static_cast<uint32_t>(p->failRead);
                p->failRead = 0;
                return -1;
            }
            // Copies as many waiting bytes as fit, so an empty device gives a successful read of
            // 0.
            uint32_t n = 0;
            while (n < size && !p->incoming.empty()) {
                destination[n++] = p->incoming.front();
                p->incoming.pop_front();
            }
            return static_cast<int32_t>(n);
        };
        ops.write = [](void*, void* port, const uint8_t* source, uint32_t size, uint32_t* error) -> int32_t {
            auto* p = static_cast<FakePort*>(port);
            std::unique_lock<std::mutex> hold(p->lock);
            p->writeSizes.push_back(size);
            // A held write remembers the purge count and drops the lock while it sleeps, so purge
            // and close can run. It fails with 995 only after an output purge.
            if (p->holdWrites) {
                const int purged = p->purgedOutput;
                p->inWrite = true;
                while (p->purgedOutput == purged) {
                    hold.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    hold.lock();
                }
                p->inWrite = false;
                *error = 995;  // aborted by the purge
                return -1;
            }
            if (p->gone) {
                *error = p->gone;
                return -1;
            }
            if (p->failWrite) {
                *error = static_cast<uint32_t>(p->failWrite);
                p->failWrite = 0;
                return -1;
            }
            uint32_t n = size;
            // A short write applies once, then writes go back to accepting everything.
            if (p->shortWrite >= 0) {
                n = static_cast<uint32_t>(p->shortWrite);
                p->shortWrite = -1;
            }
            p->received.append(reinterpret_cast<const char*>(source), n);
            return static_cast<int32_t>(n);
        };
        ops.purge = [](void*, void* port, bool, bool output) {
            auto* p = static_cast<FakePort*>(port);
            std::lock_guard<std::mutex> hold(p->lock);
            if (output)
                ++p->purgedOutput;
        };
        ops.close = [](void*, void* port) {
            auto* p = static_cast<FakePort*>(port);
            std::lock_guard<std::mutex> hold(p->lock);
            p->closed = true;
            ++p->closes;
            if (p->inWrite)
                p->closedInWrite = true;
        };
        // Real threads, shorter waits; the close's wait stays long against the polls so that the
        // writer still sends what was queued.
        ops.sleepMs = [](void*, uint32_t ms) {
            // Waits of 250 ms or more become 100 ms, waits from 20 ms become 2 ms, and shorter
            // ones 1 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 250 ? 100 : ms >= 20 ? 2 : 1));
        };
        return ops;
    }
};

// The device layer's log lines.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;

    void Attach(DeviceLayer& layer)
    {
        // The log hook gets only a context pointer, so the layer keeps this object's address in
        // logCtx.
        layer.logCtx = this;
        layer.log = [](void* ctx, const char* text) {
            auto* l = static_cast<LogLines*>(ctx);
            std::lock_guard<std::mutex> hold(l->lock);
            l->lines.push_back(text);
        };
    }
    // Returns a copy under the lock, since the device threads may append at any time.
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
};

void Feed(FakePort& p, const std::string& bytes)
{
    std::lock_guard<std::mutex> hold(p.lock);
    p.incoming.insert(p.incoming.end(), bytes.begin(), bytes.end());
}

std::string Received(FakePort& p)
{
    std::lock_guard<std::mutex> hold(p.lock);
    return p.received;
}

// Polls a condition for at most five seconds.
template <typename F>
bool WaitFor(F condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline, so a condition that turns true at the very end still
    // passes.
    return condition();
}

// A record whose receive ring holds `bytes` starting at `take`.
void Preload(DeviceRecord& d, uint32_t take, const std::string& bytes)
{
    // Take and insert start together with count 0, so ReceivePut lays the bytes from take onward.
    // For example, take 1020 with 10 bytes puts 4 at the ring's end and 6 from 0.
    d.receive.take = take;
    d.receive.insert = take;
    d.receive.count = 0;
    ReceivePut(d.receive, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

TEST(ComRing, TakeReceivedRules)
{
    struct Case {
        const char* what;
        uint32_t take;
        std::string waiting;
        int32_t min;
        uint32_t max;
        uint32_t terminator;
        std::string expected;
    };
    const std::string abc = "abc\rdef";
    // TakeReceived returns no bytes while fewer than min are waiting. With a terminator, it stops
    // right after the terminator. With min -1, it takes nothing until a terminator arrives or max
    // bytes are there. With min 0, it takes all it can. 256 counts as no terminator. The last row
    // finds the terminator after the wrap.
    const Case cases[] = {
        {"everything", 0, abc, 0, 1024, kComNoTerminator, abc},
        {"at most max", 0, abc, 0, 2, kComNoTerminator, "ab"},
        {"fewer than min", 0, "12345", 10, 20, kComNoTerminator, ""},
        {"exactly min", 0, "12345", 5, 20, kComNoTerminator, "12345"},
        {"empty ring", 0, "", 0, 20, kComNoTerminator, ""},
        {"stops after the terminator", 0, abc, 0, 100, 13, "abc\r"},
        {"no terminator yet, min -1", 0, "abc", -1, 100, 13, ""},
        {"no terminator, min 0 takes all", 0, "abc", 0, 100, 13, "abc"},
        {"no terminator but max filled, min -1", 0, "abcdef", -1, 4, 13, "abcd"},
        {"terminator 256 means none", 0, abc, 0, 100, 256, abc},
        {"wraps around the end", 1020, "0123456789", 0, 1024, kComNoTerminator, "0123456789"},
        {"terminator past the end", 1021, "xyzw\rq", -1, 100, 13, "xyzw\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord d;
        Preload(d, c.take, c.waiting);
        uint8_t out[1024];
        const uint32_t n = TakeReceived(d, out, c.min, c.max, c.terminator);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.expected);
        // After every take, count drops by the bytes returned, and take moves by the same amount,
        // modulo the ring size.
        EXPECT_EQ(d.receive.count, c.waiting.size() - n);
        EXPECT_EQ(d.receive.take, (c.take + n) % kRingSize);
    }
}

TEST(ComRing, SendRingKeepsOneByteFreeAndWraps)
{
    struct Case {
        uint32_t insert, take, queue;
        bool fits;
        uint32_t contiguous;  // after queuing
    };
    // The send ring holds at most 1023 bytes, keeping one byte free. At insert 500 and take 0, 500
    // bytes are queued; 523 more fill it and move insert to 0, while 524 are refused whole. At
    // insert 1000 and take 1001 it is already full, and the contiguous run from 1001 to the end is
    // 23 bytes.
    const Case cases[] = {
        {0, 0, 1023, true, 1023},
        {0, 0, 1024, false, 0},
        {10, 10, 1023, true, 1014},     // wraps: 1014 to the end, the rest from 0
        {500, 0, 523, true, 1023},      // exactly full
        {500, 0, 524, false, 500},      // one too many: nothing queued
        {1000, 1001, 1, false, 23},     // already full
        {1020, 1000, 10, true, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.insert) + "/" + std::to_string(c.take) + "+" + std::to_string(c.queue));
        SendRing r;
        r.insert = c.insert;
        r.take = c.take;
        const uint32_t before = SendQueued(r);
        std::vector<uint8_t> bytes(c.queue);
        for (uint32_t i = 0; i < c.queue; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(SendQueue(r, bytes.data(), c.queue), c.fits);
        // All or nothing: a refused queue leaves the amount queued unchanged.
        EXPECT_EQ(SendQueued(r), before + (c.fits ? c.queue : 0));
        EXPECT_EQ(SendContiguous(r), c.contiguous);
        if (c.fits) {
            for (uint32_t i = 0; i < c.queue; ++i)
                ASSERT_EQ(r.data[(c.insert + i) % kRingSize], bytes[i]) << i;
        }
    }
}

TEST(ComPasses, ReaderReadsContiguousFreeSpaceAndDropsWhenFull)
{
    struct Case {
        const char* what;
        uint32_t take;
        uint32_t waiting;
        uint32_t expectedReadSize;
        uint32_t countAfter;  // with 2000 bytes offered by the device
    };
    // Reads go into the free space that is contiguous from insert. At take 100 with 50 waiting,
    // insert is 150 and 874 bytes fit before the end. At take 1000 with 100 waiting, insert wraps
    // to 76 and 924 fit up to take, filling all 1024. A full ring still reads 512 and drops them.
    const Case cases[] = {
        {"empty ring from 0", 0, 0, 1024, 1024},
        {"up to the end of the ring", 100, 50, 874, 924},
        {"up to the take position", 1000, 100, 924, 1024},
        {"full: reads 512 and drops them", 7, 1024, 512, 1024},
    };
    FakeSerial serial;
    DeviceLayer layer;
    layer.ops = serial.Ops();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePort port;
        Feed(port, std::string(2000, 'z'));
        DeviceRecord d;
        d.port = &port;
        Preload(d, c.take, std::string(c.waiting, 'a'));
        ReaderPass(layer, d);
        ASSERT_EQ(port.readSizes.size(), 1u);
        EXPECT_EQ(port.readSizes[0], c.expectedReadSize);
        EXPECT_EQ(d.receive.count, c.countAfter);
        // Bytes read off the device equal the read size, even when the ring dropped them, so a
        // full ring keeps the device drained.
        EXPECT_EQ(port.incoming.size(), 2000 - c.expectedReadSize);
        uint8_t out[1024];
        const uint32_t n = TakeReceived(d, out, 0, 1024, kComNoTerminator);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n),
                  std::string(c.waiting, 'a') + std::string(c.countAfter - c.waiting, 'z'));
    }
}

TEST(ComPasses, ReadErrorsAreKeptAndClearedBySuccess)
{
    FakeSerial serial;
    DeviceLayer layer;
    layer.ops = serial.Ops();
    FakePort port;
    DeviceRecord d;
    d.port = &port;
    port.failRead = 31;
    ReaderPass(layer, d);
    EXPECT_EQ(d.lastReadError.load(), 31u);
    // A successful read of 0 bytes leaves the error. Only a read that brings data clears it.
    ReaderPass(layer, d);  // nothing there: the error stays
    EXPECT_EQ(d.lastReadError.load(), 31u);
    Feed(port, "x");
    ReaderPass(layer, d);
    EXPECT_EQ(d.lastReadError.load(), 0u);
    EXPECT_EQ(d.receive.count, 1u);
}

TEST(ComPasses, WriterSendsContiguousChunksAndPurgesOnFailure)
{
    FakeSerial serial;
    DeviceLayer layer;
    layer.ops = serial.Ops();
    FakePort port;
    DeviceRecord d;
    d.port = &port;
    // One write per pass, of the bytes contiguous from take, capped at maxSendChunk. From 900 that
    // is 124 to the end, then 276 from 0.
    d.maxSendChunk = 300;
    d.send.insert = d.send.take = 900;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(SendQueue(d.send, reinterpret_cast<const uint8_t*>(text.data()), 400));
    WriterPass(layer, d);  // 124 up to the end of the ring
    WriterPass(layer, d);  // 276 from its start
    WriterPass(layer, d);  // nothing left
    EXPECT_EQ(port.writeSizes, (std::vector<uint32_t>{124, 276}));
    EXPECT_EQ(Received(port), text);

    ASSERT_TRUE(SendQueue(d.send, reinterpret_cast<const uint8_t*>("hello"), 5));
    port.failWrite = 1117;
    // A failed write purges the output, keeps its error and empties the send queue.
    WriterPass(layer, d);
    EXPECT_EQ(port.purgedOutput, 1);
    EXPECT_EQ(d.lastWriteError.load(), 1117u);
    EXPECT_EQ(SendQueued(d.send), 0u);

    ASSERT_TRUE(SendQueue(d.send, reinterpret_cast<const uint8_t*>("world"), 5));
    // A short write is treated like a failure: only the 2 accepted bytes arrive, and the output is
    // purged again.
    port.shortWrite = 2;
    WriterPass(layer, d);
    EXPECT_EQ(port.purgedOutput, 2);
    EXPECT_EQ(Received(port), text + "wo");
}

TEST(ComPasses, WriterSendsWholeReportsPaddedWithZeros)
{
    FakeSerial serial;
    DeviceLayer layer;
    layer.ops = serial.Ops();
    FakePort port;
    DeviceRecord d;
    d.port = &port;
    // Output goes in whole reports of 4 bytes, so 6 queued bytes become two writes, the second
    // padded with two zeros.
    d.outputReportSize = 4;
    ASSERT_TRUE(SendQueue(d.send, reinterpret_cast<const uint8_t*>("abcdef"), 6));
    WriterPass(layer, d);
    WriterPass(layer, d);
    EXPECT_EQ(port.writeSizes, (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(Received(port), std::string("abcdef\0\0", 8));
}

// A pulled cable, pass by pass: the dead port is closed once and never under a write, opens are
// tried about once a second with the port's own settings, and the queue waits for the new port.
TEST(ComPasses, ALostSerialPortIsClosedOutsideWritesAndOpenedAgain)
{
    FakeSerial serial;
    DeviceLayer layer;
    layer.ops = serial.Ops();
    LogLines log;
    log.Attach(layer);
    FakePort first;
    DeviceRecord d;
    d.port = &first;
    std::snprintf(d.name, sizeof d.name, "COM5");
    // Only a record marked to reopen is treated as lost; its name, speed and handshake are what
    // the reopen uses.
    d.reopens = true;
    d.speed = 9600;
    d.handshake = 3;
    Preload(d, 0, "kept");

    first.gone = 5;
    ReaderPass(layer, d);
    ReaderPass(layer, d);  // still failing: no second line
    EXPECT_TRUE(d.lost.load());
    EXPECT_EQ(log.Get(), std::vector<std::string>{"Lua com: COM5 lost (error 5), opening it again every second"});
    ASSERT_TRUE(SendQueue(d.send, reinterpret_cast<const uint8_t*>("abc"), 3));
    // Nothing is written while lost, but the queue stays for the new port.
    WriterPass(layer, d);
    EXPECT_TRUE(first.writeSizes.empty());

    d.writing = true;  // the writer is inside a write
    // While a write is in progress, the pass purges the output, which frees a held write, but does
    // not close the port.
    ReopenPass(layer, d);
    EXPECT_EQ(first.closes, 0);
    EXPECT_EQ(first.purgedOutput, 1);
    d.writing = false;
    // With no write in progress, the dead port is closed once and the record's port cleared.
    ReopenPass(layer, d);
    EXPECT_EQ(first.closes, 1);
    EXPECT_EQ(d.port, nullptr);

    // Whether the port is back at each attempt.
    size_t tried = 0;
    // Each attempt comes only after kReopenPasses passes without an open, then one more pass
    // tries. A refused attempt leaves the record lost and adds no log line.
    for (const bool refuse : {true, true, false}) {
        serial.refuse = refuse;
        for (uint32_t i = 0; i < kReopenPasses; ++i)
            ReopenPass(layer, d);
        EXPECT_EQ(serial.opened.size(), tried);  // not yet
        ReopenPass(layer, d);
        ASSERT_EQ(serial.opened.size(), ++tried);
        EXPECT_EQ(d.lost.load(), refuse);
    }
    ReopenPass(layer, d);
    EXPECT_EQ(serial.opened.size(), tried);
    EXPECT_EQ(serial.opened, std::vector<std::string>(3, "\\\\.\\COM5"));
    EXPECT_EQ(serial.settings, (std::vector<std::pair<uint32_t, uint32_t>>(3, {9600, 3})));
    ASSERT_EQ(serial.ports.size(), 1u);
    EXPECT_EQ(d.port, serial.ports[0]);
    EXPECT_FALSE(d.lost.load());
    EXPECT_EQ(log.Get().back(), "Lua com: COM5 open again");
    EXPECT_EQ(log.Get().size(), 2u);

    WriterPass(layer, d);
    EXPECT_EQ(Received(*serial.ports[0]), "abc");
    uint8_t out[16];
    // The receive ring survives the loss and the reopen.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), TakeReceived(d, out, 0, 16, kComNoTerminator)), "kept");

    // A record that is not a serial port (a HID device) keeps only the error.
    FakePort hidPort;
    DeviceRecord hid;
    hid.port = &hidPort;
    hidPort.gone = 1167;
    ReaderPass(layer, hid);
    // Two bytes are put in the send queue directly, so the writer tries to send them and meets the
    // same error.
    hid.send.insert = 2;
    WriterPass(layer, hid);
    // Without reopens set, the record is never marked lost, and nothing is logged.
    EXPECT_FALSE(hid.lost.load());
    EXPECT_EQ(hid.lastReadError.load(), 1167u);
    EXPECT_EQ(hid.lastWriteError.load(), 1167u);
    EXPECT_EQ(log.Get().size(), 2u);
}

class ComLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        layer.ops = serial.Ops();
        layer.events = &events;
        devLog.Attach(layer);
        fake.host.devices = &layer;
        fake.host.events = &events;
        // The com events are wired to this layer before any script can call event.com.
        WireComEvents(events, layer);
        script.host = &fake.host;
        // Script index 5 keys this script's events when dispatching and freeing.
        script.index = 5;
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
        // Data results in brackets, so that an empty one shows.
        ASSERT_EQ(Run("function B(data, ...) return '[' .. data .. ']', ... end"), "");
    }
    void TearDown() override
    {
        // All devices are closed first, then the script's events are freed, then the Lua state is
        // closed.
        CloseAllDevices(layer);
        FreeScriptEvents(events, script.index);
        lua_close(L);
    }

    // RunChunk returns the chunk's results joined by spaces, or "error: " with the message when
    // the chunk fails.
    std::string Run(const std::string& chunk) { return RunChunk(L, chunk.c_str()); }

    // Opens COM5 from the script (handle in the global h) and gives its far end.
    FakePort& OpenPort()
    {
        EXPECT_EQ(Run("h = com.open('COM5', 115200, 0) return h > 0"), "true");
        // The port the open just made, so the test can feed it and read what it received.
        return *serial.ports.back();
    }

    void WaitWaiting(uint32_t n)
    {
        // Waits for the reader thread: com.test returns the number of bytes waiting in the ring.
        ASSERT_TRUE(WaitFor([&] { return Run("return com.test(h)") == std::to_string(n); }));
    }

    FakeHost fake;
    FakeSerial serial;
    DeviceLayer layer;
    LogLines devLog;
    EventSystem events;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(ComLua, EverySpellingIsAFunction)
{
    for (const char* name : {"Open", "open", "Close", "close", "Read", "read", "ReadLast", "readlast", "Write", "write",
                             "Test", "test"})
        EXPECT_EQ(Run(std::string("return type(com.") + name + ")"), "function") << name;
}

TEST_F(ComLua, PortNamesWithAndWithoutPrefixOpenTheSamePort)
{
    EXPECT_NE(Run("return com.open('COM5', 9600, 0)"), "0");
    // The C++ and Lua escapes leave \\.\COM5, so the name with the prefix opens the same full name
    // as plain COM5.
    EXPECT_NE(Run("return com.open('\\\\\\\\.\\\\COM5', 9600, 0)"), "0");
    serial.refuse = true;
    // A refused open returns 0 but is still recorded.
    EXPECT_EQ(Run("return com.open('COM9', 9600, 0)"), "0");
    EXPECT_EQ(serial.opened,
              (std::vector<std::string>{"\\\\.\\COM5", "\\\\.\\COM5", "\\\\.\\COM9"}));
}

TEST_F(ComLua, RoundTripThroughThePort)
{
    FakePort& port = OpenPort();
    // The count includes the embedded zero byte.
    EXPECT_EQ(Run("return com.write(h, 'hello\\0there')"), "11");
    EXPECT_EQ(Run("return com.Write(h, 'ab', 4)"), "4");  // padded with zeros
    ASSERT_TRUE(WaitFor([&] { return Received(port).size() == 15; }));
    EXPECT_EQ(Received(port), std::string("hello\0thereab\0\0", 15));

    Feed(port, "line one\rline two");
    WaitWaiting(17);
    // 17 bytes are waiting but min is 20, so the read returns empty data and 0.
    EXPECT_EQ(Run("return B(com.read(h, 100, 20))"), "[] 0");
    EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[line one\r] 9");
    // "line two" has no terminator yet, so nothing is taken with min -1.
    EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[] 0");
    Feed(port, "\r");
    WaitWaiting(9);
    EXPECT_EQ(Run("return B(com.Read(h, 100, -1, 13))"), "[line two\r] 9");
}

TEST_F(ComLua, ReadLastKeepsTheLastWholeBlock)
{
    FakePort& port = OpenPort();
    Feed(port, "ABCDEFGHIJKLMNOPQRST");
    WaitWaiting(20);
    // 20 bytes hold two whole 8-byte blocks and 4 over; the second block is returned, and the
    // whole ring is emptied, the partial 4 bytes included.
    EXPECT_EQ(Run("return B(com.readlast(h, 8))"), "[IJKLMNOP] 8 1");
    EXPECT_EQ(Run("return com.test(h)"), "0");
    EXPECT_EQ(Run("return B(com.ReadLast(h, 8))"), "[] 0 0");
}

TEST_F(ComLua, WriteRoomRules)
{
    OpenPort();
    // Held up: the writer thread is not running for this check.
    DeviceRecord* d = layer.head;
    // The layer's threads end once the state is closing. Joining them leaves the send ring filled
    // only by com.write, so its room can be counted.
    d->state.store(kDeviceClosing);
    d->writer.join();
    d->reader.join();
    EXPECT_EQ(Run("return com.write(h, string.rep('x', 1100))"), "0");  // 1024 never fit a 1023-byte ring
    EXPECT_EQ(Run("return com.write(h, string.rep('x', 1000))"), "1000");
    // After 1000 bytes, 23 remain free in the 1023-byte ring, so 24 are refused whole.
    EXPECT_EQ(Run("return com.write(h, string.rep('y', 24))"), "0");
    EXPECT_EQ(Run("return com.write(h, string.rep('y', 23))"), "23");
    // An empty write queues nothing and returns 0.
    EXPECT_EQ(Run("return com.write(h, '')"), "0");
    EXPECT_EQ(SendQueued(d->send), 1023u);
}

TEST_F(ComLua, BadHandlesAreHarmless)
{
    // Closing a bad handle is ignored, and reading one gives empty data and 0.
    EXPECT_EQ(Run("com.close(12345) com.close(-1) com.close('x') return B(com.read(99, 10))"), "[] 0");
    EXPECT_EQ(Run("return com.write(99, 'abc'), com.test(99), B(com.readlast(99, 4))"), "0 0 [] 0 0");
    // event.com with an unknown handle raises a Lua error instead.
    EXPECT_EQ(Run("event.com(4242, 10, 'f')"), "error: [string \"event.com(4242, 10, 'f')\"]:1: Bad COM handle");
}

TEST_F(ComLua, CloseEndsThePortAndTheHandle)
{
    FakePort& port = OpenPort();
    // After the close, the same handle reports nothing waiting and accepts no writes.
    ASSERT_EQ(Run("com.write(h, 'bye') com.close(h) return com.test(h), com.write(h, 'x')"), "0 0");
    EXPECT_TRUE(port.closed);
    EXPECT_EQ(Received(port), "bye");  // what was queued before the close still went out
    // The record has left the layer's list.
    EXPECT_EQ(layer.head, nullptr);
}

TEST_F(ComLua, ScriptEndClosesOnlyItsOwnDevices)
{
    OpenPort();
    ScriptState other;
    // A device opened directly for another script owner.
    const uint32_t theirs = OpenSerial(layer, &other, "COM7", 9600, 0);
    ASSERT_NE(theirs, 0u);
    CloseDevicesOf(layer, &script);
    EXPECT_TRUE(serial.ports[0]->closed);
    EXPECT_FALSE(serial.ports[1]->closed);
    EXPECT_TRUE(DeviceOpen(layer, theirs));
    // Only this script's device closed; its handle now reports 0 waiting.
    EXPECT_EQ(Run("return com.test(h)"), "0");
}

TEST_F(ComLua, EventComDeliversByTerminatorAndByLength)
{
    // Calls while only part of a message is waiting bring no data; they are counted apart.
    ASSERT_EQ(Run("calls = {} empty = 0 "
                  "function f(hd, data, n) if n == 0 then empty = empty + 1 return end "
                  "calls[#calls + 1] = (hd == h and 'h' or '?') .. ':' .. data .. ':' .. n end"),
              "");
    FakePort& port = OpenPort();
    // The arguments after the handle mirror com.read: max 50, min -1, terminator 13.
    ASSERT_EQ(Run("event.com(h, 50, -1, 13, 'f')"), "");
    const auto dispatchUntil = [&](const char* calls) {
        return WaitFor([&] {
            DispatchEvents(events, script.index, L, script);
            return Run("return #calls") == calls;
        });
    };
    Feed(port, "abc");
    WaitWaiting(3);
    DispatchEvents(events, script.index, L, script);
    // A partial message brings no data, so the data call count stays 0.
    EXPECT_EQ(Run("return #calls"), "0");
    Feed(port, "d\rrest");
    ASSERT_TRUE(dispatchUntil("1"));
    // The handler gets the same handle, the line with its terminator, and the length 5.
    EXPECT_EQ(Run("return calls[1]"), "h:abcd\r:5");
    // Without its terminator the rest waits in the ring.
    WaitWaiting(4);
    DispatchEvents(events, script.index, L, script);
    EXPECT_EQ(Run("return #calls"), "1");

    ASSERT_EQ(Run("event.cancel('f') calls = {} return B(com.read(h, 100))"), "[rest] 4");
    // Max 4 and min 4 with no terminator: data is delivered in 4-byte blocks, so 9 bytes give two
    // calls and leave 1 waiting.
    ASSERT_EQ(Run("event.com(h, 4, 4, 'f')"), "");
    Feed(port, "123456789");
    ASSERT_TRUE(dispatchUntil("2"));
    EXPECT_EQ(Run("return calls[1], calls[2], com.test(h)"), "h:1234:4 h:5678:4 1");
}

// A device sending many short lines: whatever whole lines wait when the reader raises the event
// are all delivered in that round, not one per pass of the reader (which let the ring overflow).
TEST_F(ComLua, EveryWaitingLineIsDeliveredInOneRound)
{
    ASSERT_EQ(Run("calls = {} function f(hd, data, n) if n > 0 then calls[#calls + 1] = data end end"), "");
    FakePort& port = OpenPort();
    ASSERT_EQ(Run("event.com(h, 50, -1, 13, 'f')"), "");
    Feed(port, "one\rtwo\rthree\rfour\rhalf");
    // Four whole lines plus "half", 23 bytes.
    WaitWaiting(23);
    ASSERT_TRUE(WaitFor([&] {
        DispatchEvents(events, script.index, L, script);
        return Run("return #calls") != "0";
    }));
    // All four lines arrive in order, and the 4 bytes of "half" stay waiting.
    EXPECT_EQ(Run("return table.concat(calls, '|'), com.test(h)"), "one\r|two\r|three\r|four\r 4");
}

TEST_F(ComLua, EchoExampleSendsLinesBack)
{
    // Runs the example script from the source tree, so the example is checked against this layer.
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/com_echo.lua", KOVENET_SOURCE_DIR);
    // On failure, the script's last log line is printed.
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    ASSERT_EQ(serial.opened, std::vector<std::string>{"\\\\.\\COM5"});
    FakePort& port = *serial.ports[0];
    Feed(port, "hello\rwor");
    ASSERT_TRUE(WaitFor([&] {
        DispatchEvents(events, script.index, L, script);
        return Received(port) == "hello\r";
    }));
    Feed(port, "ld\r");
    ASSERT_TRUE(WaitFor([&] {
        DispatchEvents(events, script.index, L, script);
        return Received(port) == "hello\rworld\r";
    }));
    // The script logs each line it echoes, with its length.
    EXPECT_EQ(fake.logLines, (std::vector<std::string>{"LUA: got 6 bytes: hello", "LUA: got 6 bytes: world"}));
}

// A cable pulled out and plugged back in while a plug-in uses the port: its handle keeps working
// on what the ring holds, what it queues meanwhile goes out on the new port, and a close or the
// script's end during a second loss frees everything.
TEST_F(ComLua, APulledCableIsSurvivedWithTheSameHandle)
{
    enum How { kRead, kWrite, kHeldWrite };
    const struct {
        const char* what;
        How how;
        uint32_t error;  // in the log line
        bool endScript;
    } cases[] = {
        {"seen by a read, then closed", kRead, 5, false},
        {"seen by a write, then the script ends", kWrite, 22, true},
        {"a write held by flow control, then closed", kHeldWrite, 5, false},
    };
    // opened, settings and ports are written by the layer's reopen attempts on another thread, so
    // the helpers read them under the fake's lock.
    const auto refuse = [&](bool r) {
        std::lock_guard<std::mutex> hold(serial.lock);
        serial.refuse = r;
    };
    const auto opens = [&] {
        std::lock_guard<std::mutex> hold(serial.lock);
        return serial.opened.size();
    };
    const auto portCount = [&] {
        std::lock_guard<std::mutex> hold(serial.lock);
        return serial.ports.size();
    };
    const auto closes = [](FakePort& p) {
        std::lock_guard<std::mutex> hold(p.lock);
        return p.closes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refuse(false);
        FakePort& port = OpenPort();
        // Log lines from earlier cases are left out of the check at the end.
        const size_t logBefore = devLog.Get().size();
        Feed(port, "kept\r");
        WaitWaiting(5);
        refuse(true);  // not plugged back in yet
        if (c.how == kRead) {
            std::lock_guard<std::mutex> hold(port.lock);
            port.gone = 5;
        } else if (c.how == kWrite) {
            {
                std::lock_guard<std::mutex> hold(port.lock);
                port.failWrite = 22;
            }
            EXPECT_EQ(Run("return com.write(h, 'lost')"), "4");  // in flight when pulled: gone
        } else {
            {
                std::lock_guard<std::mutex> hold(port.lock);
                port.holdWrites = true;
            }
            EXPECT_EQ(Run("return com.write(h, 'lost')"), "4");
            // The port goes away only once the write is held, so the close must wait for that
            // write to end.
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> hold(port.lock);
                return port.inWrite;
            }));
            std::lock_guard<std::mutex> hold(port.lock);
            port.gone = 5;
        }
        // The loss was seen and the old port closed exactly once.
        ASSERT_TRUE(WaitFor([&] { return closes(port) == 1; }));
        const size_t opensBefore = opens();
        // While lost, writes still queue (6 bytes), and the 5 bytes received before the loss still
        // wait.
        EXPECT_EQ(Run("return com.write(h, 'queued'), com.test(h)"), "6 5");
        EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[kept\r] 5");
        // At least two refused opens, so the retries keep going while the cable is out.
        ASSERT_TRUE(WaitFor([&] { return opens() >= opensBefore + 2; }));  // refused twice
        const size_t portsBefore = portCount();
        refuse(false);
        ASSERT_TRUE(WaitFor([&] { return portCount() == portsBefore + 1; }));
        FakePort& again = *serial.ports.back();
        // The bytes queued during the loss go out on the new port.
        ASSERT_TRUE(WaitFor([&] { return Received(again) == "queued"; })) << Received(again);
        Feed(again, "after\r");
        WaitWaiting(6);
        EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[after\r] 6");
        {
            std::lock_guard<std::mutex> hold(port.lock);
            EXPECT_EQ(port.closes, 1);
            EXPECT_FALSE(port.closedInWrite);
            // "lost" never reached the old port.
            EXPECT_EQ(port.received, "");
        }

        // Pulled again, and closed before it is back.
        refuse(true);
        {
            std::lock_guard<std::mutex> hold(again.lock);
            again.gone = 5;
        }
        ASSERT_TRUE(WaitFor([&] { return closes(again) == 1; }));
        // The second loss ends either through the script's end or through com.close, both while no
        // port is open.
        if (c.endScript)
            CloseDevicesOf(layer, &script);
        else
            ASSERT_EQ(Run("com.close(h)"), "");
        EXPECT_EQ(layer.head, nullptr);
        EXPECT_EQ(Run("return com.test(h), com.write(h, 'x')"), "0 0");
        // The port closed at the loss is not closed again by the close or the script's end.
        EXPECT_EQ(closes(again), 1);
        const std::string lost = "Lua com: COM5 lost (error " + std::to_string(c.error) +
                                 "), opening it again every second";
        const std::vector<std::string> logged = devLog.Get();
        // Exactly three lines for this case: the first loss with its own error, the reopen, and
        // the second loss.
        EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(logBefore), logged.end()),
                  (std::vector<std::string>{lost, "Lua com: COM5 open again",
                                            "Lua com: COM5 lost (error 5), opening it again every second"}));
    }
}

}  // namespace
}  // namespace kovenet::lua
