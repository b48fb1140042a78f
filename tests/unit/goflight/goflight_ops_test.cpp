/*
 * Runs the GoFlight output and query calls against FakeGfDev, which records each device call as a
 * text line, and checks the calls made, the values read back and the codes returned. The fixture
 * points FakeGfDev::Current() at its own device and gives it unit counts for seven models. It
 * routes the object's sleep and clock hooks to its own sleeps list and tick field through ctx. It
 * then binds with every option bit and TQ6 polling on, and counts the devices. Each test reads
 * dev.calls and sleeps after that set-up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/goflight/fake_gfdev.h"

namespace kovenet::goflight {
namespace {

using Calls = std::vector<std::string>;

struct GoFlightOps : testing::Test {
    FakeGfDev dev;
    GoFlight gf;
    // Every delay the code asks of sleepMs, in call order.
    std::vector<uint32_t> sleeps;
    // The time tickMs returns; tests move it to age stored reports.
    uint32_t tick = 5000;

    void SetUp() override
    {
        FakeGfDev::Current() = &dev;
        dev.units[kGfP8] = 2;
        dev.units[kGf166] = 1;
        dev.units[kGfMcpPro] = 1;
        dev.units[kGfWcp] = 1;
        dev.units[kGfDio] = 0x10003;  // only the low 16 bits count
        dev.units[kGfTq6] = 4;
        dev.units[kGf45] = 1;
        // The hooks are capture-less lambdas used as plain function pointers, so they reach the
        // fixture only through ctx.
        gf.ctx = this;
        gf.sleepMs = [](void* ctx, uint32_t ms) { static_cast<GoFlightOps*>(ctx)->sleeps.push_back(ms); };
        gf.tickMs = [](void* ctx) { return static_cast<GoFlightOps*>(ctx)->tick; };
        // All option bits with TQ6 polling on, so every export group FakeLookup knows is bound for
        // the tests below.
        GfBind(gf, 0xFFFFFFFF, true, FakeLookup, nullptr);
        GfCountDevices(gf);
    }
};

TEST_F(GoFlightOps, BindingFollowsTheOptionGroups)
{
    struct Case {
        uint32_t options;
        bool pollTq6;
        bool p8, wcp, tq6, dio;
    };
    // Option bits decide the bound groups: 0x8 binds P8, 0x10000 binds WCP, and 0x1000 binds TQ6
    // only when pollTq6 is set. In every nonzero row, DIO's set-lights slot is bound as well.
    const Case cases[] = {
        {0, true, false, false, false, false},        {0x8, true, true, false, false, true},
        {0x10000, true, false, true, false, true},   {0x1000, true, false, false, true, true},
        {0x1000, false, false, false, false, true},  {0xFFFFFFFF, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        GoFlight g;
        GfBind(g, c.options, c.pollTq6, FakeLookup, nullptr);
        EXPECT_EQ(g.fns[kGfP8][kSlotSetLights] != nullptr, c.p8) << c.options;
        EXPECT_EQ(g.fns[kGfWcp][kSlotSetColour] != nullptr, c.wcp) << c.options;
        EXPECT_EQ(g.fns[kGfTq6][kSlotCount] != nullptr, c.tq6) << c.options;
        EXPECT_EQ(g.fns[kGfDio][kSlotSetLights] != nullptr, c.dio) << c.options;
    }
    // Exports the library lacks stay unbound; reading lights then says so.
    EXPECT_EQ(gf.fns[kGfLgt][kSlotCount], nullptr);
    // A read of a model whose get export is unbound returns -3, apart from -1 for a bad model and
    // -2 for a bad unit.
    EXPECT_EQ(GfGetLights(gf, kGfWcp, 0), -3);
}

TEST_F(GoFlightOps, CountsAndDetectedLines)
{
    EXPECT_EQ(GfDeviceCount(gf, kGfP8), 2u);
    // The fixture gave DIO 0x10003 units; only the low 16 bits count, so 3.
    EXPECT_EQ(GfDeviceCount(gf, kGfDio), 3u);
    EXPECT_EQ(GfDeviceCount(gf, 20), 0u);
    // One line per model that has units, with nothing for models at 0. The singular "device" is
    // followed by a space, so it takes as many characters as "devices".
    EXPECT_EQ(GfCountDevices(gf), "GoFlight GF45 detected: 1 device \nGoFlight GFP8 detected: 2 devices\n"
                                  "GoFlight GF166 detected: 1 device \nGoFlight GFTQ6 detected: 4 devices\n"
                                  "GoFlight GFMCPPRO detected: 1 device \nGoFlight GFWCP detected: 1 device \n"
                                  "GoFlight GFDIO detected: 3 devices\n");
    EXPECT_STREQ(GfModelName(12), "GFMCPPRO");
    // An unknown model number still gets a name, so callers can print it.
    EXPECT_STREQ(GfModelName(20), "GFunknown");
}

TEST_F(GoFlightOps, LightsAreCombinedMaskedAndCached)
{
    // Set 0xFF on a GF166: the device receives only 0x07, while the cache keeps the full 0xFF. The
    // write is followed by one 1 ms sleep.
    EXPECT_EQ(GfSetLights(gf, kGf166, 0, 0xFF, 0), 0);
    EXPECT_EQ(dev.calls, (Calls{"GF166_SetIndicators(0, 0x07)"}));
    EXPECT_EQ(gf.lightCache[kGf166][0], 0xFF);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1}));
    // The panel reads back 0x07; the cache is used only when it reads 0.
    EXPECT_EQ(GfGetLights(gf, kGf166, 0), 0x07);
    // With the panel now reading 0, the cached 0xFF is used: clearing 0x01 gives 0xFE, which
    // masked to 0x07 is 0x06.
    dev.lights[kGf166][0] = 0;
    GfSetLights(gf, kGf166, 0, 0, 0x01);
    EXPECT_EQ(dev.calls.back(), "GF166_SetIndicators(0, 0x06)");

    // Panel reads 0x06; set 0x01 and clear 0x03 give 0x05, so the clear is applied before the set,
    // and a bit in both masks ends up on.
    dev.lights[kGfP8][1] = 0x06;
    GfSetLights(gf, kGfP8, 1, 0x01, 0x03);
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x05)");
    GfSetLight(gf, kGfP8, 1, 2, 0);
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x15)");
    // With -1 as the last argument, the light number is used as a bit: clearing light 2 takes 0x04
    // off 0x15, giving 0x11. Setting light 7 below adds 0x80.
    GfClearLight(gf, kGfP8, 1, 2, -1);
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x11)");
    GfSetLight(gf, kGfP8, 1, 7, -1);
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x91)");
    GfClearLight(gf, kGfP8, 1, 0, 1);
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x90)");
    // Lights beyond the word touch nothing.
    GfSetLight(gf, kGfP8, 1, 40, -1);
    GfSetLight(gf, kGfP8, 1, 20, 2);
    // The last recorded call is still the 0x90 one, so neither out-of-range light reached the
    // device.
    EXPECT_EQ(dev.calls.back(), "GFP8_SetIndicators(1, 0x90)");

    dev.proLights = 0xFFFFFFFF;
    // The panel reads all ones. Clearing bit 0 sends 0x00BFC69E, so only some bits of the MCP Pro
    // word are ever written, and reading back returns that same masked value.
    GfSetLights(gf, kGfMcpPro, 0, 0, 0x1);
    EXPECT_EQ(dev.calls.back(), "GFMCPPro_SetIndicators(0, 0x00BFC69E)");
    EXPECT_EQ(GfGetLights(gf, kGfMcpPro, 0), 0xBFC69E);

    GfSetLights(gf, kGfDio, 2, 0x01020304, 0);
    // 0x01020304 combined with set 0x80000000 and clear 0x04 gives 0x81020300. It goes to the DIO
    // as four bytes, lowest first: 00 03 02 81.
    GfSetLights(gf, kGfDio, 2, 0x80000000, 0x00000004);
    EXPECT_EQ(dev.calls.back(), "GFDIO_SetIndicators(2, 00 03 02 81)");
}

TEST_F(GoFlightOps, BadModelsAndUnits)
{
    // Earlier set-up calls are dropped, so the checks at the end see only what these calls did.
    dev.calls.clear();
    // Getters return negative codes (-1 bad model, -2 bad unit). Setters return positive ones (1
    // bad model, 2 bad unit). GF166 unit 1, WCP unit 1 and every LGT unit are out of range because
    // the fake gave those models fewer units.
    EXPECT_EQ(GfGetLights(gf, 25, 0), -1);
    EXPECT_EQ(GfGetLights(gf, kGfP8, 2), -2);
    EXPECT_EQ(GfSetLights(gf, 20, 0, 1, 0), 1);
    EXPECT_EQ(GfSetLights(gf, kGfP8, 2, 1, 0), 2);
    EXPECT_EQ(GfSetBrightness(gf, kGf166, 1, 3), 2);
    EXPECT_EQ(GfSetDisplay(gf, 99, 0, 0, "x"), 1);
    EXPECT_EQ(GfSetColour(gf, kGfWcp, 1, 0, 0), 2);
    GfValues v;
    EXPECT_EQ(GfGetValues(gf, kGfLgt, 0, v), 2);
    // A rejected call reaches neither the device nor the sleep hook.
    EXPECT_TRUE(dev.calls.empty());
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(GoFlightOps, DisplayTextsAreRightAligned)
{
    struct Case {
        const char* text;
        size_t width;
        const char* sent;
    };
    // Texts are right-aligned to the width, and a decimal point does not count toward it: "12.5"
    // at width 6 becomes seven characters. Longer texts keep their leftmost characters. An empty
    // or null text becomes all spaces.
    const Case cases[] = {
        {"12.5", 6, "   12.5"}, {"  42", 4, "  42"}, {"1234567", 5, "12345"}, {"1.23456", 5, "1.2345"},
        {"", 3, "   "},          {nullptr, 1, " "},   {"12345678901234567890", 6, "123456"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GfFitDisplayText(c.text, c.width), c.sent) << (c.text ? c.text : "(none)");
    // GF166 display 0 is the left text and 1 the right, both six wide; display 2 sends nothing.
    // GF45 display 0 is the four-character alpha, and display 3 is a five-character numeric.
    GfSetDisplay(gf, kGf166, 0, 0, "12.5");
    GfSetDisplay(gf, kGf166, 0, 1, "7");
    GfSetDisplay(gf, kGf166, 0, 2, "not shown");
    GfSetDisplay(gf, kGf45, 0, 0, "AB");
    GfSetDisplay(gf, kGf45, 0, 3, "123");
    EXPECT_EQ(dev.calls, (Calls{"GF166_SetLDisplayText(0, \"   12.5\")", "GF166_SetRDisplayText(0, \"     7\")",
                                "GF45_SetAlpha(0, \"  AB\")", "GF45_SetNumeric(0, \"  123\")"}));
}

TEST_F(GoFlightOps, WcpColoursAndBrightness)
{
    // Nothing stored and the panel reports no colour values: index mode, 0 read as 1.
    GfSetLights(gf, kGfWcp, 0, 0x1, 0x2);
    // Lights are numbered from 1 on the panel: bit 0 is light 1 and bit 1 is light 2, and a
    // cleared light is sent index 0.
    EXPECT_EQ(dev.calls, (Calls{"GFWCP_SetIndColor(0, 1, 1)", "GFWCP_SetIndColor(0, 2, 0)"}));
    dev.calls.clear();
    // Values read from the panel for a light never used.
    dev.colourValue[0] = 50;
    dev.colourValue[2] = 20;
    GfSetLights(gf, kGfWcp, 0, 0x4, 0);
    EXPECT_EQ(dev.calls, (Calls{"GFWCP_SetIndColorValue(0, 3, 50, 0, 20)"}));
    dev.calls.clear();
    // Stored colours: kind 2 values, and an index word kept as kind 1.
    EXPECT_EQ(GfSetColour(gf, kGfWcp, 0, 3, 0x3C281E02), 0);
    EXPECT_EQ(GfSetColour(gf, kGfWcp, 0, 4, 0x00000501), 0);
    EXPECT_EQ(GfSetColour(gf, kGfWcp, 0, 5, 0x00646400), 0);
    EXPECT_EQ(GfSetColour(gf, kGfWcp, 0, 6, 0x01), 0);
    // A colour for a P8 is accepted too and returns 0.
    EXPECT_EQ(GfSetColour(gf, kGfP8, 0, 1, 0x01), 0);
    GfSetLights(gf, kGfWcp, 0, 0x18, 0x20);
    // Lights 4 and 5 are set and light 6 is cleared. A cleared value colour is sent as 0, 0, 0,
    // while the index colour of light 5 goes out with the index call.
    EXPECT_EQ(dev.calls, (Calls{"GFWCP_SetIndColorValue(0, 4, 30, 40, 60)", "GFWCP_SetIndColor(0, 5, 5)",
                                "GFWCP_SetIndColorValue(0, 6, 0, 0, 0)"}));
    dev.calls.clear();
    // Brightness re-sends the value colours scaled by the level and their largest part.
    GfSetBrightness(gf, kGfWcp, 0, 15);
    // At level 15, each value colour is scaled so its largest part becomes 100, truncating. 30,
    // 40, 60 becomes 50, 66, 100, and 50, 0, 20 becomes 100, 0, 40. Light 5 uses an index colour
    // and is not re-sent.
    EXPECT_EQ(dev.calls, (Calls{"GFWCP_SetBrightness(0, 15)", "GFWCP_SetIndColorValue(0, 3, 100, 0, 40)",
                                "GFWCP_SetIndColorValue(0, 4, 50, 66, 100)",
                                "GFWCP_SetIndColorValue(0, 6, 100, 100, 0)"}));
}

TEST_F(GoFlightOps, ControlsAreReadIntoTheSnapshot)
{
    GfValues v;
    // The fake's first dial and switch values. What the second dial reads (-2) also comes from the
    // fake.
    dev.dial0 = -300;
    dev.switches = 0x81;
    EXPECT_EQ(GfGetValues(gf, kGf166, 0, v), 0);
    EXPECT_EQ(v.dials[0], -300);
    EXPECT_EQ(v.dials[1], -2);
    EXPECT_EQ(v.buttons[0], 0x81u);
    EXPECT_EQ(GfGetValues(gf, kGfP8, 1, v), 0);
    EXPECT_EQ(v.dials[0], 0);
    EXPECT_EQ(v.buttons[0], 0x81u);
    // Reading controls never asks for a sleep.
    EXPECT_TRUE(sleeps.empty());

    // A TQ6 report less than 100 ms old is answered from the reports, an older one asks the panel.
    uint8_t data[kGfDataBytes] = {1, 2, 3, 4, 5, 6, 0x40};
    // A TQ6 report stamped 50 ms before the fixture's clock.
    GfEncodeInput(gf, kGfTq6, 1, data, 0, tick - 50);
    EXPECT_EQ(GfGetValues(gf, kGfTq6, 1, v), 0);
    EXPECT_EQ(v.levers[0], 1);
    EXPECT_EQ(v.levers[5], 6);
    EXPECT_EQ(v.buttons[0], 0x40u);
    // Answered from the stored report (levers from data bytes 0 to 5, buttons from byte 6), with
    // no call to the device.
    EXPECT_TRUE(dev.calls.empty());
    // The report is now 150 ms old, so the next read asks the panel, whose fake answers 10 to 15
    // and 3.
    tick += 100;
    EXPECT_EQ(GfGetValues(gf, kGfTq6, 1, v), 0);
    EXPECT_EQ(v.levers[0], 10);
    EXPECT_EQ(v.levers[5], 15);
    EXPECT_EQ(v.buttons[0], 3u);
    // Unit 3 always asks the panel.
    GfEncodeInput(gf, kGfTq6, 3, data, 0, tick);
    GfGetValues(gf, kGfTq6, 3, v);
    // Exactly two device reads: unit 1 after its report aged, and unit 3.
    EXPECT_EQ(dev.calls, (Calls{"GFTQ6_GetControlVals(1)", "GFTQ6_GetControlVals(3)"}));
}

TEST_F(GoFlightOps, ResetAllBlanksEveryUnit)
{
    // The panel reports lit P8 lights, yet reset still writes 0.
    dev.lights[kGfP8][0] = 0xFF;
    EXPECT_EQ(GfResetAll(gf), 0);
    // Every unit of every model with units, in this order. Displays are blanked at their widths,
    // lights cleared, WCP lights 1 to 6 set to index 0, and brightness set to 8. DIO gets three
    // units, from the low half of 0x10003.
    const Calls expected = {
        "GF45_SetAlpha(0, \"    \")",
        "GF45_SetNumeric(0, \"     \")",
        "GF45_SetNumeric(0, \"     \")",
        "GF45_SetNumeric(0, \"     \")",
        "GF45_SetNumeric(0, \"     \")",
        "GF45_SetNumeric(0, \"     \")",
        "GFP8_SetIndicators(0, 0x00)",
        "GFP8_SetBrightness(0, 8)",
        "GFP8_SetIndicators(1, 0x00)",
        "GFP8_SetBrightness(1, 8)",
        "GF166_SetIndicators(0, 0x00)",
        "GF166_SetLDisplayText(0, \"      \")",
        "GF166_SetRDisplayText(0, \"      \")",
        "GF166_SetBrightness(0, 8)",
        "GFMCPPro_SetIndicators(0, 0x00000000)",
        "GFWCP_SetIndColor(0, 1, 0)",
        "GFWCP_SetIndColor(0, 2, 0)",
        "GFWCP_SetIndColor(0, 3, 0)",
        "GFWCP_SetIndColor(0, 4, 0)",
        "GFWCP_SetIndColor(0, 5, 0)",
        "GFWCP_SetIndColor(0, 6, 0)",
        "GFWCP_SetBrightness(0, 8)",
        "GFDIO_SetIndicators(0, 00 00 00 00)",
        "GFDIO_SetIndicators(1, 00 00 00 00)",
        "GFDIO_SetIndicators(2, 00 00 00 00)",
    };
    EXPECT_EQ(dev.calls, expected);
    // Every sleep asked during the reset is 0 ms.
    for (uint32_t ms : sleeps)
        EXPECT_EQ(ms, 0u);
}

}  // namespace
}  // namespace kovenet::goflight
