// display library: the waypoint and runway texts from the message text, the window heights, and
// the Lua functions over a fake platform that records its calls.
#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/display_lib.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// Checks the display library's text helpers and its Lua functions. CodeText pads each message with
// zeros to a kDisplayTextSize-byte block, so short messages end inside the block and longer ones
// are cut to it. The cases then pin the waypoint and runway wording that DisplayCodeText builds.
// The Lua fixture wires a FakeDisplay into the fake host. Its create returns 0x3040 (12352), so
// the scripts reuse that number as the window, and each platform call is recorded as text for
// comparison.
std::string CodeText(const std::string& message, int code)
{
    std::vector<uint8_t> bytes(kDisplayTextSize, 0);
    std::memcpy(bytes.data(), message.data(), std::min(message.size(), bytes.size()));
    return DisplayCodeText(bytes.data(), bytes.size(), code);
}

TEST(DisplayText, WaypointAndRunwayLines)
{
    struct Case {
        const char* message;
        int code;
        const char* text;
    };
    // Tune values are hundredths (11370 becomes 113.70, 3 becomes 0.03) and are left out when zero
    // or missing, and degrees are padded to three digits. A missing '>' lets the name run on,
    // while a missing '<' gives no text at all. A mile count past the int32 range saturates at
    // 2147483647.
    const Case cases[] = {
        {"<ABC>12/270/11370", 1, "Waypoint ABC, 12 miles, 270 degrees, tune 113.70"},
        {"<ABC>12/270/0", 1, "Waypoint ABC, 12 miles, 270 degrees"},
        {"  <KSEA> 5/ 7/ 11005\rRWY 16L/ 11900/ 163", 1, "Waypoint KSEA, 5 miles, 007 degrees, tune 110.05"},
        {"<X>3", 1, "Waypoint X, 3 miles, 000 degrees"},
        {"<NO-CLOSE", 1, "Waypoint NO-CLOSE, 0 miles, 000 degrees"},
        {"ABC>12/270/11370", 1, ""},
        {"", 1, ""},
        {"\n\n<Q>1/2/3", 1, "Waypoint Q, 1 miles, 002 degrees, tune 0.03"},
        {"<ABC>12/270/11370\rRWY16L/11900/163", 2, "Runway 16L, 11900 feet, 163 degrees"},
        {"Some text\n  rwy09/5000/90", 2, "Runway 09, 5000 feet, 090 degrees"},
        {"RWY 27", 2, "Runway  27, 0 feet, 000 degrees"},
        {"RW 27/1/2", 2, ""},
        {"<ABC>1/2/3", 3, "<unknown>"},
        {"<A>99999999999999999999/1/1", 1, "Waypoint A, 2147483647 miles, 001 degrees, tune 0.01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeText(c.message, c.code), c.text) << c.message;
}

TEST(DisplayText, FullBlockWithoutTerminatorStaysInside)
{
    // There is no '>' and no zero byte anywhere, so the name must stop at the block's last byte
    // and not read past it.
    std::vector<uint8_t> bytes(kDisplayTextSize, 'A');
    bytes[0] = '<';
    const std::string text = DisplayCodeText(bytes.data(), bytes.size(), 1);
    EXPECT_EQ(text, "Waypoint " + std::string(127, 'A') + ", 0 miles, 000 degrees");
}

TEST(DisplayText, Heights)
{
    // Three fixed points of the height mapping; at 16 lines the first argument comes back
    // unchanged.
    EXPECT_EQ(DisplayHeight(360, 16), 360);
    EXPECT_EQ(DisplayHeight(360, 1), 60);
    EXPECT_EQ(DisplayHeight(361, 5), 140);
}

struct FakeDisplay {
    DisplayOps ops;
    std::vector<std::string> calls;
    FakeDisplay()
    {
        ops.ctx = this;
        ops.create = [](void* c, const char* title, int32_t lines, int32_t x, int32_t y) -> uintptr_t {
            char t[200];
            std::snprintf(t, sizeof t, "create %s %d %d %d", title ? title : "(none)", lines, x, y);
            static_cast<FakeDisplay*>(c)->calls.push_back(t);
            return 0x3040;
        };
        ops.topmost = [](void* c, uintptr_t w) { static_cast<FakeDisplay*>(c)->calls.push_back("top " + std::to_string(w)); };
        ops.command = [](void* c, uintptr_t w, int32_t field, const char* text) {
            static_cast<FakeDisplay*>(c)->calls.push_back(std::to_string(w) + " " + std::to_string(field) + " [" + text + "]");
        };
    }
};

class DisplayLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.host.display = &display.ops;
        // Prefixed so that debug output can be told apart from the other lines in fake.logLines.
        fake.host.debugOutput = [](void* ctx, const char* text) {
            static_cast<FakeHost*>(ctx)->logLines.push_back(std::string("debug:") + text);
        };
        script.host = &fake.host;
        L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
    }
    void TearDown() override { lua_close(L); }
    void Run(const char* chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }

    FakeHost fake;
    FakeDisplay display;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(DisplayLua, CreateClampsLinesAndReturnsTheWindow)
{
    // Line counts clamp to 1..16 (0 becomes 1, 20 becomes 16), and x and y default to 0.
    // DSP_TOPMOST adds a topmost call on the new window, and a nil title reaches the platform as
    // null.
    Run("a = display.create('Gear', 0); b = display.Create('Gear', 20, 10, 20, DSP_TOPMOST); c = display.create(nil, 5)");
    const std::vector<std::string> expected = {"create Gear 1 0 0", "create Gear 16 10 20", "top 12352",
                                               "create (none) 5 0 0"};
    EXPECT_EQ(display.calls, expected);
    lua_getglobal(L, "b");
    EXPECT_EQ(lua_tonumber(L, -1), 0x3040);
}

TEST_F(DisplayLua, ShowClearCloseSendToTheWindow)
{
    const char msg[] = "<ABC>12/270/11370";
    std::memcpy(&fake.data[0x3380], msg, sizeof msg);
    Run("display.show(12352, 1, 'hello'); display.Show(12352, 2, 1); display.show(12352, 3, 7); "
        "display.show(12352, 4); display.show(12352, 17, 'x'); display.show(0, 1, 'x'); display.show('w', 1, 'x'); "
        "display.Clear(12352); display.close(12352); display.Close(-5)");
    // Four accepted shows, then 16 clears of fields 1 to 16, then one close sent as field -1.
    // Field 17, window 0, a non-numeric window and a negative close send nothing.
    ASSERT_EQ(display.calls.size(), 4u + 16u + 1u);
    EXPECT_EQ(display.calls[0], "12352 1 [hello]");
    // A number in place of text picks a coded text from the message stored at 0x3380. Code 1 gives
    // the waypoint line, an unknown code gives <unknown>, and no text at all gives an empty field.
    EXPECT_EQ(display.calls[1], "12352 2 [Waypoint ABC, 12 miles, 270 degrees, tune 113.70]");
    EXPECT_EQ(display.calls[2], "12352 3 [<unknown>]");
    EXPECT_EQ(display.calls[3], "12352 4 []");
    EXPECT_EQ(display.calls[4], "12352 1 []");
    EXPECT_EQ(display.calls[19], "12352 16 []");
    EXPECT_EQ(display.calls[20], "12352 -1 []");
    ASSERT_FALSE(fake.logLines.empty());
    EXPECT_EQ(fake.logLines.back(), "debug:Waypoint ABC, 12 miles, 270 degrees, tune 113.70\r");
}

}  // namespace
}  // namespace kovenet::lua
