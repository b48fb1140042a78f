// Device intercepts over a fake component: handle numbers, the three ways to name a device,
// event.devint's handle check, and the answer the component gets back through its callback.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/hid_lib.h"
#include "client/lua/intercept_lib.h"
#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// Each text field is copied with snprintf, so an over-long value is cut to fit its buffer and
// stays terminated; inputLength is fixed at 8 for every fake device.
HidDeviceInfo Device(const char* path, const char* manufacturer, const char* product, uint16_t vendor,
                     uint16_t productId)
{
    HidDeviceInfo info;
    std::snprintf(info.path, sizeof info.path, "%s", path);
    std::snprintf(info.manufacturer, sizeof info.manufacturer, "%s", manufacturer);
    std::snprintf(info.productName, sizeof info.productName, "%s", product);
    info.vendor = vendor;
    info.product = productId;
    info.inputLength = 8;
    return info;
}

// Present HID devices (only described and opened) and an intercept component that writes down
// what it is asked.
struct FakeWorld {
    // The first two entries share ids and texts, so a name matches both and only a third argument
    // to OpenIntercept tells them apart; the third entry is the only match for 'Other', 'Yoke' or
    // 0x0F0F, 0x0001.
    std::vector<HidDeviceInfo> devices = {Device("\\\\?\\hid#a", "Acme Controls", "Radio Panel", 0x1234, 0x5678),
                                          Device("\\\\?\\hid#b", "Acme Controls", "Radio Panel", 0x1234, 0x5678),
                                          Device("\\\\?\\hid#c", "Other Maker", "Yoke", 0x0F0F, 0x0001)};
    // One counter per device: describe adds one and close takes one away, so a nonzero count after
    // a test means a device was handed out and never closed.
    std::vector<int> open = std::vector<int>(3, 0);
    std::vector<std::string> asked;
    bool accept = true;
    int callbacksGiven = 0;
    HidOps hid;
    InterceptComponent component;

    FakeWorld()
    {
        hid.ctx = this;
        // Describing past the last entry fails, which tells the caller there are no more devices;
        // every success counts as an open, and the counter's address becomes the device pointer
        // later passed to close.
        hid.describe = [](void* ctx, uint32_t index, HidDeviceInfo* info, void** device) {
            auto* w = static_cast<FakeWorld*>(ctx);
            if (index >= w->devices.size())
                return false;
            *info = w->devices[index];
            ++w->open[index];
            *device = &w->open[index];
            return true;
        };
        // The serial port's close shares this function, so closing the port opened below
        // decrements the static int that openSerial hands out.
        hid.close = [](void*, void* device) { --*static_cast<int*>(device); };
        hid.port.close = hid.close;
        component.ctx = this;
        // The answer depends only on accept: 1 while it is true, 0 once a test sets it false.
        component.request = [](void* ctx, uint32_t handle, uint32_t vendor, uint32_t product) {
            auto* w = static_cast<FakeWorld*>(ctx);
            char line[64];
            // Ids are printed as four hex digits, e.g. handle 1 with 0x1234 and 0x5678 becomes
            // "request 1 1234 5678".
            std::snprintf(line, sizeof line, "request %u %04X %04X", handle, vendor, product);
            w->asked.push_back(line);
            return w->accept ? 1 : 0;
        };
        component.close = [](void* ctx, uint32_t handle) {
            static_cast<FakeWorld*>(ctx)->asked.push_back("close " + std::to_string(handle));
        };
        // Counts how often the component was handed the callback, which the devint test checks
        // stays at one per component.
        component.setCallback = [](void* ctx) { ++static_cast<FakeWorld*>(ctx)->callbacksGiven; };
    }

    // Clearing after joining means each check sees only what was asked since the previous call to
    // Asked.
    std::string Asked()
    {
        std::string s;
        for (const std::string& a : asked)
            s += (s.empty() ? "" : "; ") + a;
        asked.clear();
        return s;
    }
};

class Intercepts : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.host.events = &events;
        fake.host.devices = &layer;
        fake.host.hid = &world.hid;
        fake.host.intercepts = &table;
        layer.events = &events;
        // Ignores its arguments and returns a static int's address, so any port name and speed
        // open successfully.
        layer.ops.openSerial = [](void*, const char*, uint32_t, uint32_t, uint32_t*) -> void* {
            static int port;
            return &port;
        };
        WireComEvents(events, layer);
        // The lambdas capture nothing, so they reach the table through the static current, which
        // is set just below and cleared in TearDown.
        events.sources.devIntOpen = [](void* ctx, uint32_t handle) {
            (void)ctx;
            return InterceptHandleOpen(*current, handle);
        };
        events.sources.devIntRegistered = [](void*) { GiveInterceptCallback(*current); };
        current = &table;
        SetInterceptComponent(table, world.component);
        script.host = &fake.host;
        script.index = 2;
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
        // seen records each call as "handle:data:n" in the Lua table calls, which Calls reads and
        // empties.
        ASSERT_EQ(Run("calls = {} function seen(h, data, n) calls[#calls + 1] = h .. ':' .. data .. ':' .. n end"),
                  "");
    }
    void TearDown() override
    {
        // Devices are closed and the script's events freed before the Lua state goes away; current
        // is cleared so no later test reaches a destroyed table.
        CloseAllDevices(layer);
        FreeScriptEvents(events, script.index);
        lua_close(L);
        current = nullptr;
    }

    std::string Run(const std::string& chunk) { return RunChunk(L, chunk.c_str()); }

    // The calls made since the last look, joined with ';'.
    std::string Calls()
    {
        // Pending events are dispatched first so their handlers have already run on L when calls
        // is read.
        DispatchEvents(events, script.index, L, script);
        return Run("local s = table.concat(calls, ';') calls = {} return s");
    }

    // The component delivering data from a thread of its own while the script's loop runs here;
    // what its buffer and result word hold after the call.
    struct Delivery {
        bool took = false;
        int32_t result = 0;
        std::string data;
    };
    // AnswerDeviceIntercept blocks on its own thread for up to waitMs while this thread pumps the
    // script's events every millisecond; d is captured by reference and read only after join, so
    // the component's writes to result and data are complete.
    Delivery Deliver(uint32_t handle, const std::string& data, int32_t result, uint32_t waitMs = 5000)
    {
        Delivery d;
        d.result = result;
        d.data = data;
        std::atomic<bool> done{false};
        std::thread component([&] {
            d.took = AnswerDeviceIntercept(events, &d.result, handle, reinterpret_cast<uint8_t*>(&d.data[0]),
                                           static_cast<uint32_t>(d.data.size()), waitMs);
            done.store(true);
        });
        // The loop of the script, as its thread runs it.
        std::string called;
        // Handler calls may arrive over several iterations, so every Calls result is appended to
        // called.
        while (!done.load()) {
            called += Calls();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        component.join();
        lastCalls = called;
        return d;
    }

    // Static so the capture-less event source lambdas can use it without a context pointer.
    static inline InterceptTable* current = nullptr;
    FakeHost fake;
    FakeWorld world;
    DeviceLayer layer;
    EventSystem events;
    InterceptTable table;
    ScriptState script;
    lua_State* L = nullptr;
    std::string lastCalls;
};

TEST_F(Intercepts, EverySpellingIsAFunction)
{
    EXPECT_EQ(Run("return type(com.OpenIntercept), type(com.openintercept), type(com.CloseIntercept), "
                  "type(com.closeintercept), type(com.WriteIntercept), type(com.writeintercept)"),
              "function function function function function function");
}

TEST_F(Intercepts, HandlesCountUpAndAreTakenAgainAfterClose)
{
    EXPECT_EQ(Run("return com.OpenIntercept(0x1234, 0x5678), com.openintercept('Other', 'Yoke')"), "1 2");
    EXPECT_EQ(world.Asked(), "request 1 1234 5678; request 2 0F0F 0001");
    // The highest closed: its number comes again; a lower one closed waits until all are used.
    EXPECT_EQ(Run("com.CloseIntercept(2) return com.OpenIntercept(0x1234, 0x5678)"), "2");
    EXPECT_EQ(Run("com.closeintercept(1) return com.OpenIntercept(0x1234, 0x5678)"), "3");
    EXPECT_EQ(world.Asked(), "close 2; request 2 1234 5678; close 1; request 3 1234 5678");
    // Closing what is not open asks the component nothing.
    EXPECT_EQ(Run("com.CloseIntercept(1) com.CloseIntercept(0) com.CloseIntercept(999) com.CloseIntercept('x')"), "");
    EXPECT_EQ(world.Asked(), "");
    // A refusal frees the number again.
    world.accept = false;
    // A refused request returns 0 and leaves number 4 free, so the next accepted open gets 4 again
    // and the component sees two requests with the same handle.
    EXPECT_EQ(Run("return com.OpenIntercept(0x1234, 0x5678)"), "0");
    world.accept = true;
    EXPECT_EQ(Run("return com.OpenIntercept(0x1234, 0x5678)"), "4");
    EXPECT_EQ(world.Asked(), "request 4 1234 5678; request 4 1234 5678");
}

TEST_F(Intercepts, AfterAllNumbersWereGivenTheLowestFreeIsUsedThenNone)
{
    // Fills every number from 1 to kInterceptHandles; the next open finds none free and returns 0.
    for (uint32_t i = 1; i <= kInterceptHandles; ++i)
        ASSERT_EQ(OpenInterceptHandle(table, 1, 2), i);
    EXPECT_EQ(OpenInterceptHandle(table, 1, 2), 0u);
    CloseInterceptHandle(table, 7);
    CloseInterceptHandle(table, 3);
    // After 7 and then 3 are closed, the lowest free number comes first: 3, then 7, then 0 again.
    EXPECT_EQ(OpenInterceptHandle(table, 1, 2), 3u);
    EXPECT_EQ(OpenInterceptHandle(table, 1, 2), 7u);
    EXPECT_EQ(OpenInterceptHandle(table, 1, 2), 0u);
}

// The cases show text names match case-sensitively, an empty text or ids 0, 0 match nothing, an
// open HID handle names its device, a serial port is requested with ids 0000 0000, and an unknown
// handle raises a Lua error.
TEST_F(Intercepts, TheDeviceIsNamedByIdsTextsOrAnOpenHandle)
{
    struct Case {
        const char* call;
        const char* result;
        const char* asked;
    } cases[] = {
        {"com.OpenIntercept(0x1234, 0x5678)", "1", "request 1 1234 5678"},
        {"com.OpenIntercept(0x1234, 0x5678, 1)", "2", "request 2 1234 5678"},
        {"com.OpenIntercept(0x1234, 0x5678, 2)", "0", ""},
        {"com.OpenIntercept(0x1234, 0x9999)", "0", ""},
        {"com.OpenIntercept('Acme', 'Radio')", "3", "request 3 1234 5678"},
        {"com.OpenIntercept('acme', 'Radio')", "0", ""},
        {"com.OpenIntercept('', 'Yoke')", "0", ""},
        {"com.OpenIntercept(0, 0)", "0", ""},
        {"com.OpenIntercept((com.OpenHid('Other', 'Yoke')))", "4", "request 4 0F0F 0001"},
        // A serial port has no ids.
        {"com.OpenIntercept(com.open('COM5', 9600, 0))", "5", "request 5 0000 0000"},
        {"com.OpenIntercept(4242)", "error: [string \"com.OpenIntercept(4242)\"]:1: Bad COM handle", ""},
    };
    for (const Case& c : cases) {
        const std::string chunk = c.call;
        // Error cases run without "return" because the expected message quotes the chunk exactly
        // as it was run.
        const std::string got = Run(std::string(c.result).rfind("error", 0) == 0 ? chunk : "return " + chunk);
        EXPECT_EQ(got, c.result) << c.call;
        EXPECT_EQ(world.Asked(), c.asked) << c.call;
    }
    // Only the devices opened by the script stay open; every one looked at was closed again.
    EXPECT_EQ(world.open[0] + world.open[1], 0);
    EXPECT_EQ(world.open[2], 1);
}

TEST_F(Intercepts, NothingOpensWithoutAComponent)
{
    // An empty component counts as none: the open returns 0 and the component is asked nothing.
    SetInterceptComponent(table, InterceptComponent{});
    EXPECT_EQ(Run("return com.OpenIntercept(0x1234, 0x5678)"), "0");
    EXPECT_EQ(world.Asked(), "");
    // With no intercept table on the host at all, the open still returns 0 and raises no error.
    fake.host.intercepts = nullptr;
    EXPECT_EQ(Run("return com.OpenIntercept(0x1234, 0x5678)"), "0");
}

TEST_F(Intercepts, DevintTakesOnlyOpenHandlesAndGivesTheCallbackOnce)
{
    EXPECT_EQ(Run("event.devint(1, 'seen')"), "error: [string \"event.devint(1, 'seen')\"]:1: Bad DEV intercept handle");
    EXPECT_EQ(world.callbacksGiven, 0);
    ASSERT_EQ(Run("h = com.OpenIntercept(0x1234, 0x5678) return h"), "1");
    // Registering the same handle twice, under either spelling, hands the callback over only once.
    EXPECT_EQ(Run("event.devint(h, 'seen') event.DevInt(h, 'seen')"), "");
    EXPECT_EQ(world.callbacksGiven, 1);
    // A new component (another program's library) gets it again.
    SetInterceptComponent(table, world.component);
    EXPECT_EQ(Run("event.devint(h, 'seen')"), "");
    EXPECT_EQ(world.callbacksGiven, 2);
    EXPECT_EQ(Run("com.CloseIntercept(h)"), "");
    // Once the handle is closed it is rejected again, just as before it was opened.
    EXPECT_EQ(Run("event.devint(h, 'seen')"), "error: [string \"event.devint(h, 'seen')\"]:1: Bad DEV intercept handle");
}

TEST_F(Intercepts, TheComponentGetsTheScriptsAnswerBeforeItsCallReturns)
{
    // answer writes "XY" with length 4 for data starting with "new", writes nothing for "drop",
    // writes length 0 for "zero", and otherwise sets r to "none".
    ASSERT_EQ(Run("h = com.OpenIntercept(0x1234, 0x5678)\n"
                  "function answer(h, data, n)\n"
                  "  seen(h, data, n)\n"
                  "  if data:sub(1, 3) == 'new' then r = com.WriteIntercept(h, 'XY', 4)\n"
                  "  elseif data == 'drop' then r = com.writeintercept(h)\n"
                  "  elseif data == 'zero' then r = com.WriteIntercept(h, 'AB', 0)\n"
                  "  else r = 'none' end\n"
                  "end\n"
                  "event.devint(h, 'answer')"),
              "");
    struct Case {
        const char* data;
        int32_t resultBefore;
        int32_t resultAfter;
        std::string dataAfter;
        const char* r;  // what WriteIntercept returned to the script
    } cases[] = {
        // Two bytes given, four asked: the next two are zeros, the rest stays as it came.
        {"new-data", 7, -1, std::string("XY\0\0data", 8), "8"},
        {"drop", 7, 0, "drop", "0"},
        {"zero", 7, 0, "zero", "0"},
        {"keep", 7, 7, "keep", "none"},
    };
    for (const Case& c : cases) {
        const Delivery d = Deliver(1, c.data, c.resultBefore);
        EXPECT_TRUE(d.took) << c.data;
        // The script is called once per delivery with the handle, the data and its length, e.g.
        // "1:new-data:8".
        EXPECT_EQ(lastCalls, std::string("1:") + c.data + ":" + std::to_string(std::strlen(c.data))) << c.data;
        EXPECT_EQ(d.result, c.resultAfter) << c.data;
        EXPECT_EQ(d.data, c.dataAfter) << c.data;
        EXPECT_EQ(Run("return r"), c.r) << c.data;
    }
    // Data of another handle, or empty data, are nobody's.
    EXPECT_FALSE(AnswerDeviceIntercept(events, nullptr, 2, nullptr, 0, 10));
    int32_t result = 5;
    uint8_t none[1] = {0};
    // Empty data on an open handle is accepted but runs no handler and leaves the result word at
    // 5.
    EXPECT_TRUE(AnswerDeviceIntercept(events, &result, 1, none, 0, 10));
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Calls(), "");
}

TEST_F(Intercepts, AScriptTooLateToAnswerStillSeesTheDataButChangesNothing)
{
    ASSERT_EQ(Run("h = com.OpenIntercept(0x1234, 0x5678) "
                  "function late(h, data, n) seen(h, data, n) r = com.WriteIntercept(h, 'XX', 2) end "
                  "event.devint(h, 'late')"),
              "");
    // With a 20 ms wait and no dispatching, the component gives up and keeps its result and bytes;
    // the event stays queued, so Calls still runs the handler afterwards, and WriteIntercept then
    // returns 0.
    int32_t result = 3;
    std::string data = "abc";
    // Nobody runs the script's loop while the component waits.
    EXPECT_TRUE(AnswerDeviceIntercept(events, &result, 1, reinterpret_cast<uint8_t*>(&data[0]), 3, 20));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(data, "abc");
    EXPECT_EQ(Calls(), "1:abc:3");
    EXPECT_EQ(Run("return r"), "0");
}

TEST_F(Intercepts, OnlyTheFirst256BytesCanBeReplaced)
{
    ASSERT_EQ(Run("h = com.OpenIntercept(0x1234, 0x5678) "
                  "function big(h, data, n) seen(h, #data, n) r = com.WriteIntercept(h, string.rep('z', 300), 300) end "
                  "event.devint(h, 'big')"),
              "");
    // Of 300 bytes only the first 256 reach the script, so it sees length 256; writing 300
    // replaces those 256, WriteIntercept returns 256 and the last 44 bytes stay 'a'.
    const Delivery d = Deliver(1, std::string(300, 'a'), 1);
    EXPECT_EQ(lastCalls, "1:256:256");
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.data, std::string(256, 'z') + std::string(44, 'a'));
    EXPECT_EQ(Run("return r"), "256");
}

TEST_F(Intercepts, RadioExampleBlanksTheTestPatternAndLogsTheRest)
{
    // Runs the example script from the source tree; on failure the last logged line is printed
    // with the assertion.
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/radio_intercept.lua", KOVENET_SOURCE_DIR);
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    EXPECT_EQ(world.Asked(), "request 1 1234 5678");
    // A report starting with byte 0x07 has every byte after the first zeroed and its result set to
    // -1.
    const Delivery pattern = Deliver(1, std::string("\x07\x41\x42\x43", 4), 1);
    EXPECT_EQ(pattern.result, -1);
    EXPECT_EQ(pattern.data, std::string("\x07\0\0\0", 4));
    // A report starting with byte 0x02 passes through with its bytes and result 1 unchanged, and
    // only a log line is written.
    const Delivery frequency = Deliver(1, std::string("\x02\x31\x32", 3), 1);
    EXPECT_EQ(frequency.result, 1);
    EXPECT_EQ(frequency.data, std::string("\x02\x31\x32", 3));
    EXPECT_EQ(fake.logLines, (std::vector<std::string>{"LUA: test pattern blanked", "LUA: report 2, 3 bytes"}));
}

}  // namespace
}  // namespace kovenet::lua
