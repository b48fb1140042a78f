// The gfd library over the program's GoFlight layer bound to an in-process panel library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/lua/event_traps.h"
#include "client/lua/script_setup.h"
#include "tests/unit/goflight/fake_gfdev.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

using goflight::FakeGfDev;
using goflight::GfBind;
using goflight::GfCountDevices;
using goflight::ProgramGoFlight;
using Calls = std::vector<std::string>;

// Binds the program's shared GoFlight layer to the fake with one P8, one 166 and one WCP attached,
// then gives each test a fresh script Lua state.
class Gfd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Current() must be set before binding and counting, because counting calls the fake's
        // _GetNumDevices exports, which read it.
        FakeGfDev::Current() = &dev;
        dev.units[goflight::kGfP8] = 1;
        dev.units[goflight::kGf166] = 1;
        dev.units[goflight::kGfWcp] = 1;
        GfBind(ProgramGoFlight(), 0xFFFFFFFF, true, goflight::FakeLookup, nullptr);
        GfCountDevices(ProgramGoFlight());
        // ProgramGoFlight() outlives each test, so the caches are cleared to keep one test's
        // lights and colours from leaking into the next.
        ProgramGoFlight().lightCache = {};
        ProgramGoFlight().wcpColours = {};
        script.host = &fake.host;
        // A fixed script index; other indexes in ValuesAreReadIntoTheScriptsSnapshot show that
        // snapshots are kept per script.
        script.index = 2;
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
    }
    void TearDown() override
    {
        lua_close(L);
        // The layer is unbound before Current() is cleared, so no export can run against a null
        // fake.
        GfBind(ProgramGoFlight(), 0, true, nullptr, nullptr);
        FakeGfDev::Current() = nullptr;
    }
    std::string Run(const char* chunk) { return RunChunk(L, chunk); }

    FakeGfDev dev;
    FakeHost fake;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(Gfd, NamesAndCounts)
{
    // Out-of-range, negative and non-number models all give "GFunknown", and the lower-case
    // spelling works the same way.
    EXPECT_EQ(Run("return gfd.GetName(20), gfd.getName(GFMCPPRO), gfd.GetName(-1), gfd.GetName('x')"),
              "GFunknown GFMCPPRO GFunknown GFunknown");
    EXPECT_EQ(Run("return gfd.GetNumDevices(20), gfd.getNumDevices(GFP8), gfd.GetNumDevices(GFLGT)"), "0 1 0");
}

TEST_F(Gfd, EveryFunctionHasBothSpellings)
{
    // Counts the names whose upper- and lower-case spellings are both functions, so a missing
    // alias lowers the count below 17.
    EXPECT_EQ(Run("local n = 0 for _, name in ipairs({'GetNumDevices', 'GetName', 'SetBright', 'SetLights', "
                  "'ReadLights', 'SetLight', 'ClearLight', 'SetColour', 'SetColor', 'SetDisplay', 'BlankAll', "
                  "'GetValues', 'Dial', 'Lever', 'Selector', 'Buttons', 'TestButton'}) do "
                  "local small = name:sub(1, 1):lower() .. name:sub(2) "
                  "if type(gfd[name]) == 'function' and type(gfd[small]) == 'function' then n = n + 1 end "
                  "end return n"),
              "17");
}

TEST_F(Gfd, BrightnessIsClamped)
{
    // Levels are clamped: 20 becomes 15 and -3 becomes 0. An unattached unit returns 2 and an
    // unknown model 1, and neither reaches the fake, as the calls log holds only two lines.
    EXPECT_EQ(Run("return gfd.SetBright(GFP8, 0, 20), gfd.setBright(GFP8, 0, -3), gfd.SetBright(GFP8, 1, 5), "
                  "gfd.SetBright(21, 0, 5)"),
              "0 0 2 1");
    EXPECT_EQ(dev.calls, (Calls{"GFP8_SetBrightness(0, 15)", "GFP8_SetBrightness(0, 0)"}));
}

TEST_F(Gfd, LightsCombineWithWhatThePanelShows)
{
    dev.lights[goflight::kGfP8][0] = 0x06;
    // The result 5 differs from the 0x01 passed in, showing that the byte already on the panel
    // (0x06) is read and combined rather than overwritten.
    EXPECT_EQ(Run("return gfd.SetLights(GFP8, 0, 0x01, 0x03), gfd.ReadLights(GFP8, 0)"), "0 5");
    EXPECT_EQ(Run("return gfd.SetLight(GFP8, 0, 2, 0), gfd.ReadLights(GFP8, 0)"), "0 21");  // bits 4-5 = 01
    EXPECT_EQ(Run("return gfd.ClearLight(GFP8, 0, 2), gfd.readLights(GFP8, 0)"), "0 17");  // bit 2 only
    EXPECT_EQ(Run("return gfd.SetLight(GFP8, 0, 3), gfd.ReadLights(GFP8, 0)"), "0 25");
    EXPECT_EQ(Run("return gfd.ClearLight(GFP8, 0, 2, 1), gfd.ReadLights(GFP8, 0)"), "0 9");
    EXPECT_EQ(Run("return gfd.SetLight(GFP8, 0, 0, 2), gfd.ReadLights(GFP8, 0)"), "0 10");
    // ReadLights returns -1 for the unknown model 25, -2 for unattached unit 1, and -3 for the
    // WCP.
    EXPECT_EQ(Run("return gfd.ReadLights(25, 0), gfd.ReadLights(GFP8, 1), gfd.ReadLights(GFWCP, 0)"), "-1 -2 -3");
    // The error codes match those for brightness: 2 for unit 4, which is not attached, and 1 for
    // model 99.
    EXPECT_EQ(Run("return gfd.SetLight(GFP8, 4, 1), gfd.ClearLight(99, 0, 1), gfd.SetLights()"), "2 1 2");
}

TEST_F(Gfd, ColoursGoToTheWcpTable)
{
    // Setting colours on a P8 still returns 0, and the WCP's unattached unit 1 returns 2.
    EXPECT_EQ(Run("return gfd.SetColour(GFWCP, 0, 0, 9), gfd.SetColor(GFWCP, 0, 1, 120, 50, -4), "
                  "gfd.setColour(GFP8, 0, 0, 3), gfd.setColor(GFWCP, 1, 0, 3), gfd.SetColour(GFWCP, 0, 7, 3)"),
              "0 0 0 2 0");
    const auto& c = ProgramGoFlight().wcpColours[0];
    // The first entry of each light's slot is 1 for an indexed colour and 2 for RGB. The index 9
    // is stored as 7, and RGB 120 and -4 as 100 and 0.
    EXPECT_EQ(c[0][0], 1);
    EXPECT_EQ(c[0][1], 7);
    EXPECT_EQ(c[1][0], 2);
    EXPECT_EQ(c[1][1], 100);
    EXPECT_EQ(c[1][2], 50);
    EXPECT_EQ(c[1][3], 0);
    // SetColour sends nothing. The stored, clamped colours reach the panel only when SetLights is
    // called on the WCP.
    EXPECT_EQ(Run("return gfd.SetLights(GFWCP, 0, 3, 0)"), "0");
    EXPECT_EQ(dev.calls, (Calls{"GFWCP_SetIndColor(0, 1, 7)", "GFWCP_SetIndColorValue(0, 2, 100, 50, 0)"}));
}

TEST_F(Gfd, DisplaysAndBlankAll)
{
    // Text is right-aligned: 7 characters on the left display, 6 on the right. A missing value
    // blanks the right display, and unattached unit 3 returns 2 with no call.
    EXPECT_EQ(Run("return gfd.SetDisplay(GF166, 0, 0, '12.5'), gfd.setDisplay(GF166, 0, 1, 42), "
                  "gfd.SetDisplay(GF166, 0, 1), gfd.SetDisplay(GF166, 3, 0, 'x')"),
              "0 0 0 2");
    EXPECT_EQ(dev.calls, (Calls{"GF166_SetLDisplayText(0, \"   12.5\")", "GF166_SetRDisplayText(0, \"    42\")",
                                "GF166_SetRDisplayText(0, \"      \")"}));
    dev.calls.clear();
    EXPECT_EQ(Run("return gfd.BlankAll(), gfd.blankAll()"), "0 0");
    // With these three panels attached, BlankAll makes 13 calls each time, the first clearing the
    // P8's lights.
    EXPECT_EQ(dev.calls.size(), 2 * 13u);
    EXPECT_EQ(dev.calls[0], "GFP8_SetIndicators(0, 0x00)");
}

TEST_F(Gfd, ValuesAreReadIntoTheScriptsSnapshot)
{
    dev.dial0 = -300;
    // The low word is 0x00000081 and the high word 0x80000001, so bits 0, 7, 32 and 63 are set.
    dev.switches = 0x8000000100000081ull;
    // The 166 snapshot gives dial 0 = -300 and the fake's fixed -2 for dial 1. Dial 8 is out of
    // range and reads 0. Its single button word gives 129, with 0 as the second word.
    EXPECT_EQ(Run("return gfd.GetValues(GF166, 0), gfd.Dial(0), gfd.dial(1), gfd.Dial(8), gfd.Buttons()"),
              "0 -300 -2 0 129 0");
    // The P8 fills both words: 0x81 = 129 and 0x80000001 = 2147483649.
    EXPECT_EQ(Run("return gfd.getValues(GFP8, 0), gfd.buttons()"), "0 129 2147483649");
    // Buttons are numbered 0 to 63 across both words, so 32 is the high word's bit 0. Numbers 64
    // and -1 read false.
    EXPECT_EQ(Run("return gfd.TestButton(0), gfd.TestButton(1), gfd.TestButton(32), gfd.TestButton(63), "
                  "gfd.testButton(64), gfd.TestButton(-1)"),
              "true false true true false false");
    // A P8 snapshot holds no dials, levers or selectors, so every such read, in range or not,
    // gives 0.
    EXPECT_EQ(Run("return gfd.Dial(0), gfd.Lever(0), gfd.Selector(7), gfd.Lever(9), gfd.selector(-2)"),
              "0 0 0 0 0");
    // A unit not attached leaves the snapshot cleared.
    EXPECT_EQ(Run("return gfd.GetValues(GFP8, 3), gfd.Buttons()"), "2 0 0");
    // Reading unknown model 30 returns 1 and also clears the snapshot left by the successful P8
    // read, so button 0 reads false.
    EXPECT_EQ(Run("return gfd.GetValues(GFP8, 0), gfd.GetValues(30, 0), gfd.TestButton(0)"), "0 1 false");

    // Another script's state has a snapshot of its own.
    ScriptState other;
    other.host = &fake.host;
    other.index = 5;
    lua_State* L2 = NewScriptLuaState(other);
    SetUpScriptState(L2, other, 0);
    // The second state reads bit 63 as set, while the fixture's state keeps its own failed read
    // and still answers false.
    EXPECT_EQ(RunChunk(L2, "return gfd.GetValues(GFP8, 0), gfd.TestButton(63)"), "0 true");
    EXPECT_EQ(Run("return gfd.TestButton(63)"), "false");
    lua_close(L2);

    // A state that belongs to no running script reads nothing.
    ScriptState loose;
    loose.host = &fake.host;
    lua_State* L3 = NewScriptLuaState(loose);
    SetUpScriptState(L3, loose, 0);
    // GetValues still returns 0 here, yet the following button test reads false.
    EXPECT_EQ(RunChunk(L3, "return gfd.GetValues(GFP8, 0), gfd.TestButton(0)"), "0 false");
    lua_close(L3);
}

}  // namespace
}  // namespace kovenet::lua

namespace kovenet::lua {
namespace {

// Runs the shipped example script against the fake and checks what it does on one P8 input event.
TEST(GfdExample, PanelLightsFollowTheSwitches)
{
    goflight::FakeGfDev dev;
    goflight::FakeGfDev::Current() = &dev;
    dev.units[goflight::kGfP8] = 1;
    dev.units[goflight::kGf166] = 1;
    GfBind(ProgramGoFlight(), 0xFFFFFFFF, true, goflight::FakeLookup, nullptr);
    GfCountDevices(ProgramGoFlight());
    ProgramGoFlight().lightCache = {};

    FakeHost fake;
    EventSystem events;
    // The script needs an event system on its host to register for panel input.
    fake.host.events = &events;
    ScriptState script;
    script.host = &fake.host;
    script.index = 1;
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/gfd_panel.lua", KOVENET_SOURCE_DIR);
    lua_State* L = NewScriptLuaState(script);
    SetUpScriptState(L, script, 0);
    // On failure, the last host log line usually carries the Lua error.
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());

    // 0x0B has three bits set (1 + 2 + 8). The script copies the byte to the P8 lights and writes
    // the count, right-aligned, to the 166's left display.
    dev.switches = 0x0B;
    RaiseGfdInput(events, goflight::kGfP8, 0);
    RaiseGfdInput(events, goflight::kGf166, 0);  // not asked for
    // Only the P8 event was asked for, so exactly one event is dispatched and the 166 event is
    // skipped.
    EXPECT_EQ(DispatchEvents(events, script.index, L, script), 1);
    EXPECT_EQ(dev.calls, (Calls{"GFP8_SetIndicators(0, 0x0B)", "GF166_SetLDisplayText(0, \"     3\")"}));
    ASSERT_EQ(fake.logLines.size(), 1u);
    EXPECT_EQ(fake.logLines[0], "LUA: P8 0: 3 switches on");

    // The teardown mirrors the fixture's: the script's events are freed and the state closed
    // before the layer is unbound and Current() cleared.
    FreeScriptEvents(events, script.index);
    lua_close(L);
    GfBind(ProgramGoFlight(), 0, true, nullptr, nullptr);
    goflight::FakeGfDev::Current() = nullptr;
}

}  // namespace
}  // namespace kovenet::lua
