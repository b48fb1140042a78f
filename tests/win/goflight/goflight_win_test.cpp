// The GoFlight layer with a stand-in panel library: where it is found, its version line and unit
// counts, inputs turned into joystick words, lights and displays, the reset at unload, libraries
// that lack functions or report odd things, and a plug-in's gfd calls and event.gfd.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/goflight/goflight.h"
#include "client/goflight/win/goflight_win.h"
#include "client/lua/event_traps.h"
#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::goflight {
namespace {

// FoundThroughTheAppPathsEntry writes a Path value under this key. TearDown deletes the key so the
// other tests load only the DLL beside the executable.
constexpr char kAppPathKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\GFConfig.exe";
// Each forwarded change is posted to the setup window with this message, carrying the word in
// wParam and the joystick in lParam.
constexpr UINT kMsgButtonChange = WM_USER + 5;

using Lines = std::vector<std::string>;

// A test control of the loaded stand-in.
GfProc StandIn(const char* name)
{
    // This returns null when the DLL is not loaded or lacks the export, so callers assert before
    // calling.
    return reinterpret_cast<GfProc>(GetProcAddress(GetModuleHandleA("GFDEV.DLL"), name));
}
using Posts = std::vector<std::pair<uint32_t, uint32_t>>;  // joystick, word

class GoFlightWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = wintest::ExeFolder();
        callLog = dir + "gfdev_calls.log";
        // The log is emptied so it holds only this test's calls.
        DeleteFileA(callLog.c_str());
        SetEnvironmentVariableA("KOVENET_GFDEV_LOG", callLog.c_str());
        // Counts come from the low 16 bits, as the expected logs show: 19:0x10002 is reported as 2
        // GFDIO devices.
        SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "2:2,5:1,12:1,18:1,9:4,19:0x10002");
        // This clears a failure switch a previous test may have set.
        SetEnvironmentVariableA("KOVENET_GFDEV_INIT_FAILS", nullptr);
        // A message-only window is never shown but still receives the posts that Taken drains.
        window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        setup.window = window;
        setup.ctx = this;
        setup.log = [](void* ctx, const char* line) { static_cast<GoFlightWin*>(ctx)->logged.push_back(line); };
        setup.basicLog = [](void*) { return true; };
        // The fixed 77 appears as the time column of the trace lines.
        setup.logMs = [](void*) { return 77u; };
    }
    void TearDown() override
    {
        // ProgramGoFlight is process-wide state. Its trace, last joystick words and light cache
        // are cleared so a repeated report in the next test is not taken as unchanged.
        UnloadGoFlight();
        DeleteFileA((dir + "GFDEV.DLL").c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kAppPathKey);
        DestroyWindow(window);
        GfTakeTrace(ProgramGoFlight());
        ProgramGoFlight().joystickWords = {};
        ProgramGoFlight().lightCache = {};
    }

    void UseBeside(const char* variant)
    {
        ASSERT_TRUE(CopyFileA((dir + variant + "\\GFDEV.DLL").c_str(), (dir + "GFDEV.DLL").c_str(), FALSE));
    }

    // The stand-in's calls since the last look.
    Lines Calls()
    {
        std::istringstream in(wintest::Slurp(callLog));
        // The log is deleted after reading, so each call returns only the lines since the previous
        // one.
        DeleteFileA(callLog.c_str());
        Lines lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void Input(int model, int unit, std::vector<uint8_t> data)
    {
        using InputFn = void(__stdcall*)(int, int, const uint8_t*, int);
        auto input = reinterpret_cast<InputFn>(StandIn("StandIn_Input"));
        ASSERT_NE(input, nullptr);
        data.resize(24);
        input(model, unit, data.data(), static_cast<int>(data.size()));
    }

    Posts Taken()
    {
        Posts posts;
        MSG msg;
        // Only button-change messages are removed; each becomes a (joystick, word) pair.
        while (PeekMessageA(&msg, window, kMsgButtonChange, kMsgButtonChange, PM_REMOVE))
            posts.emplace_back(static_cast<uint32_t>(msg.lParam), static_cast<uint32_t>(msg.wParam));
        return posts;
    }

    std::string dir;
    std::string callLog;
    HWND window = nullptr;
    GfWinSetup setup;
    Lines logged;
};

TEST_F(GoFlightWin, NoLibraryMeansNoGoFlightAndNoMessage)
{
    EXPECT_FALSE(LoadGoFlight(setup));
    EXPECT_FALSE(GoFlightLoaded());
    EXPECT_TRUE(logged.empty());
    // Unloading when nothing is loaded must be harmless, because TearDown unloads again.
    UnloadGoFlight();
}

TEST_F(GoFlightWin, LoadsBesideTheProgramCountsAndForwardsInputs)
{
    UseBeside("standin");
    ASSERT_TRUE(LoadGoFlight(setup));
    // There is one version line plus one count line per model in the units list.
    ASSERT_EQ(logged.size(), 7u);
    EXPECT_EQ(logged[0], "Using \"" + GoFlightPath() + "\", version 2.5.17.301");
    EXPECT_EQ(_stricmp(GoFlightPath().c_str(), (dir + "GFDEV.DLL").c_str()), 0) << GoFlightPath();
    // Count lines follow a fixed model order rather than the order of KOVENET_GFDEV_UNITS; GFTQ6
    // (9) comes before models 12 and 18.
    EXPECT_EQ(Lines(logged.begin() + 1, logged.end()),
              (Lines{"GoFlight GFP8 detected: 2 devices", "GoFlight GF166 detected: 1 device ",
                     "GoFlight GFTQ6 detected: 4 devices", "GoFlight GFMCPPRO detected: 1 device ",
                     "GoFlight GFWCP detected: 1 device ", "GoFlight GFDIO detected: 2 devices"}));
    const Lines calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(Lines(calls.begin(), calls.begin() + 3),
              (Lines{"GFDev_Init(0)", "GFDev_RegisterInputCallback()", "GFDev_RegisterConnectCallback()"}));

    struct Case {
        int model, unit;
        std::vector<uint8_t> data;
        Posts posts;
    };
    // The second report repeats the first, so the word is unchanged and nothing is posted. Model
    // 11 is not in the units list yet still posts.
    const Case cases[] = {
        {2, 5, {0x81}, {{102, 0x8100}}},
        {2, 5, {0x81}, {}},
        {12, 1, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, {{159, 0x80}, {160, 0x04030201}}},
        {11, 1, {0, 0, 0, 0, 0, 0, 0x25}, {{167, 0x00050000}, {168, 0x80000}}},
        {19, 15, {1, 2, 3, 4, 5, 6, 7, 8}, {{234, 0x04030201}, {235, 0x08070605}}},
        // Odd reports: unknown models, units beyond the model's range, no data at all.
        {77, 0, {1, 2, 3}, {}},
        {-1, 0, {1, 2, 3}, {}},
        {2, 0x7FFF, {1}, {}},
        {15, 0, {1}, {}},
        {-99, 0, {}, {}},
    };
    for (const Case& c : cases) {
        Input(c.model, c.unit, c.data);
        EXPECT_EQ(Taken(), c.posts) << c.model << "." << c.unit;
    }
    // Taking the trace also empties it.
    const std::string trace = GfTakeTrace(ProgramGoFlight());
    EXPECT_NE(trace.find("       77 GF2.5: dwData= 00000081 00000000 00000000 00000000 00000000 00000000\r\n"
                         "       77 GF2.5: Sending joy=102, dw=00008100\r\n"),
              std::string::npos)
        << trace;

    // Units plugged in or out: counted again.
    logged.clear();
    using ConnectFn = void(__stdcall*)(const char*);
    auto connect = reinterpret_cast<ConnectFn>(StandIn("StandIn_Connect"));
    ASSERT_NE(connect, nullptr);
    // A connect callback with a new list logs every count again. The GF166 is absent from the
    // list, so its count drops to 0.
    connect("2:1,3:3");
    EXPECT_EQ(logged, (Lines{"GoFlight configuration change:", "GoFlight GFP8 detected: 1 device ",
                             "GoFlight GFT8 detected: 3 devices"}));
    EXPECT_EQ(GfDeviceCount(ProgramGoFlight(), kGf166), 0u);
}

TEST_F(GoFlightWin, LightsDisplaysAndTheResetAtUnload)
{
    SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "5:1");
    UseBeside("standin");
    ASSERT_TRUE(LoadGoFlight(setup));
    Calls();
    GoFlight& gf = ProgramGoFlight();
    // Each set of lights reads the indicators before writing, and asking for 0xFF on a GF166
    // leaves 0x07.
    EXPECT_EQ(GfSetLights(gf, kGf166, 0, 0xFF, 0), 0);
    EXPECT_EQ(GfGetLights(gf, kGf166, 0), 0x07);
    // Display 0 is the left display. Text is right-aligned in six digit places that the dot does
    // not fill, so "12.5" becomes "   12.5".
    EXPECT_EQ(GfSetDisplay(gf, kGf166, 0, 0, "12.5"), 0);
    EXPECT_EQ(GfSetBrightness(gf, kGf166, 0, 3), 0);
    // Unit 1 does not exist, so the result is 2 and nothing reaches the library.
    EXPECT_EQ(GfSetLights(gf, kGf166, 1, 0xFF, 0), 2);
    EXPECT_EQ(Calls(), (Lines{"GF166_GetIndicators(0)", "GF166_SetIndicators(0, 0x07)", "GF166_GetIndicators(0)",
                              "GF166_SetLDisplayText(0, \"   12.5\")", "GF166_SetBrightness(0, 3)"}));
    // Unload blanks every known unit: indicators 0, both displays empty, brightness 8. It then
    // unregisters the connect callback, terminates the library and frees the DLL.
    UnloadGoFlight();
    EXPECT_FALSE(GoFlightLoaded());
    EXPECT_EQ(GetModuleHandleA("GFDEV.DLL"), nullptr);
    EXPECT_EQ(Calls(), (Lines{"GF166_GetIndicators(0)", "GF166_SetIndicators(0, 0x00)",
                              "GF166_SetLDisplayText(0, \"      \")", "GF166_SetRDisplayText(0, \"      \")",
                              "GF166_SetBrightness(0, 8)", "GFDev_UnregisterConnectCallback()", "GFDev_Terminate()"}));
    // Nothing reaches a library that is gone.
    EXPECT_EQ(GfSetLights(gf, kGf166, 0, 1, 0), 2);
    UnloadGoFlight();
}

TEST_F(GoFlightWin, FoundThroughTheAppPathsEntry)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppPathKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string folder = dir + "standin";
    // Path names only the folder; the loader adds "\GFDEV.DLL" to it.
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(key);
    ASSERT_TRUE(LoadGoFlight(setup));
    EXPECT_EQ(_stricmp(GoFlightPath().c_str(), (folder + "\\GFDEV.DLL").c_str()), 0) << GoFlightPath();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "Using \"" + GoFlightPath() + "\", version 2.5.17.301");
}

TEST_F(GoFlightWin, LibrariesThatFailAreLetGoSilently)
{
    // A library without an input-callback export is rejected and unloaded.
    UseBeside("noinput");
    EXPECT_FALSE(LoadGoFlight(setup));
    EXPECT_EQ(GetModuleHandleA("GFDEV.DLL"), nullptr);
    DeleteFileA((dir + "GFDEV.DLL").c_str());

    UseBeside("standin");
    // A failing GFDev_Init also unloads the library, and neither case writes a log line.
    SetEnvironmentVariableA("KOVENET_GFDEV_INIT_FAILS", "1");
    EXPECT_FALSE(LoadGoFlight(setup));
    EXPECT_EQ(GetModuleHandleA("GFDEV.DLL"), nullptr);
    EXPECT_TRUE(logged.empty());
    EXPECT_FALSE(GoFlightLoaded());
}

TEST_F(GoFlightWin, ALibraryLackingFunctionsStillForwardsInputs)
{
    SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "2:0x30003,5:1");
    UseBeside("lacking");
    ASSERT_TRUE(LoadGoFlight(setup));
    // Only two lines are logged: the version line and the GFP8 count. The GF166 in the list goes
    // unreported with this library.
    EXPECT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged.back(), "GoFlight GFP8 detected: 3 devices");
    GoFlight& gf = ProgramGoFlight();
    Calls();
    // Setting lights answers 0 but makes no call to the library. Reading lights answers -3, and
    // the GF166 display answers 2.
    EXPECT_EQ(GfSetLights(gf, kGfP8, 0, 1, 0), 0);
    EXPECT_EQ(GfGetLights(gf, kGfP8, 0), -3);
    EXPECT_EQ(GfSetDisplay(gf, kGf166, 0, 0, "1"), 2);
    GfValues v;
    EXPECT_EQ(GfGetValues(gf, kGfP8, 2, v), 0);
    EXPECT_EQ(v.buttons[0], 0x80000003u);
    // Only the switch read reached the library.
    EXPECT_EQ(Calls(), (Lines{"GFP8_GetSwitchVals(2)"}));
    Input(2, 0, {0x01});
    EXPECT_EQ(Taken(), (Posts{{101, 0x01}}));
    UnloadGoFlight();
    // With these exports, unload makes no reset or unregister calls.
    EXPECT_EQ(Calls(), (Lines{"GFDev_Terminate()"}));
}

TEST_F(GoFlightWin, OptionsOffBindNothingButInputsStillArrive)
{
    UseBeside("standin");
    // With options 0, no counts are kept or logged, but input reports are still forwarded.
    setup.luaGfdOptions = 0;
    ASSERT_TRUE(LoadGoFlight(setup));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(GfDeviceCount(ProgramGoFlight(), kGfP8), 0u);
    Input(2, 4, {0x40});
    EXPECT_EQ(Taken(), (Posts{{102, 0x40}}));
    Calls();
    UnloadGoFlight();
    EXPECT_EQ(Calls(), (Lines{"GFDev_Terminate()"}));
}

TEST_F(GoFlightWin, PlugInDrivesThePanelsAndHearsTheirInputs)
{
    SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "5:1,2:1");
    UseBeside("standin");
    ASSERT_TRUE(LoadGoFlight(setup));
    Calls();

    lua::ScriptHost host;
    host.events = &lua::ProgramEvents();
    lua::ScriptState script;
    script.host = &host;
    script.index = 4;
    lua_State* L = lua::NewScriptLuaState(script);
    ASSERT_NE(L, nullptr);
    lua::SetUpScriptState(L, script, 0);
    // The trap asks only for GF166 reports. The handler sets the lights to the low byte of the
    // buttons and writes dial 1 to display 1, the right display.
    ASSERT_EQ(luaL_dostring(L, "seen = {} "
                               "function panel(model, unit) seen[#seen + 1] = model .. '.' .. unit "
                               "  gfd.GetValues(model, unit) "
                               "  gfd.SetLights(model, unit, gfd.Buttons() % 256, 0) "
                               "  gfd.SetDisplay(model, unit, 1, gfd.Dial(1)) end "
                               "event.gfd(GF166, 'panel')"),
              0)
        << lua_tostring(L, -1);
    Input(5, 0, {0, 0, 0, 0, 0x01});
    Input(2, 0, {0x01});  // a model the trap does not ask for
    // Only the GF166 report was queued for the trap, so one event is dispatched.
    EXPECT_EQ(lua::DispatchEvents(lua::ProgramEvents(), script.index, L, script), 1);
    lua_getglobal(L, "seen");
    lua_rawgeti(L, -1, 1);
    EXPECT_STREQ(lua_tostring(L, -1), "5.0");
    lua_rawgeti(L, -2, 2);
    EXPECT_TRUE(lua_isnil(L, -1));
    // This pops the seen table and the two values read from it.
    lua_pop(L, 3);
    // Display 1 goes to SetRDisplayText, again right-aligned in six places.
    EXPECT_EQ(Calls(), (Lines{"GF166_GetControlVals(0)", "GF166_GetIndicators(0)", "GF166_SetIndicators(0, 0x01)",
                              "GF166_SetRDisplayText(0, \"   -22\")"}));
    // The script's events are freed before its state is closed.
    lua::FreeScriptEvents(lua::ProgramEvents(), script.index);
    lua_close(L);
}

}  // namespace
}  // namespace kovenet::goflight
