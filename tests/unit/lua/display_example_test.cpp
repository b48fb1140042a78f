// The display example plug-in of docs/examples over the fake host and a display that records
// what the plug-in put in its fields.
#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/display_lib.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// Runs the shipped value display example against FakeHost with a display whose operations only
// record, as text, each call the plug-in makes. The constructor points its DisplayOps context at
// the Fields object itself, so every callback appends to that object's calls list. create answers
// with window 7, which the plug-in then passes back on later calls. The test stores a message text
// and two values in the fake store, runs the script's main chunk to its end and closes the state.
// It then compares the recorded create, topmost, field and close calls and the last log line.
struct Fields {
    DisplayOps ops;
    std::vector<std::string> calls;
    Fields()
    {
        ops.ctx = this;
        ops.create = [](void* c, const char* title, int32_t lines, int32_t x, int32_t y) -> uintptr_t {
            static_cast<Fields*>(c)->calls.push_back(std::string("create ") + title + " " + std::to_string(lines) + " " +
                                                     std::to_string(x) + " " + std::to_string(y));
            return 7;
        };
        ops.topmost = [](void* c, uintptr_t) { static_cast<Fields*>(c)->calls.push_back("topmost"); };
        ops.command = [](void* c, uintptr_t, int32_t field, const char* text) {
            static_cast<Fields*>(c)->calls.push_back(std::to_string(field) + " " + text);
        };
    }
};

TEST(DisplayExample, ShowsWaypointGearAndFlapsThenCloses)
{
    FakeHost fake;
    Fields fields;
    fake.host.display = &fields.ops;
    const char message[] = "<LOWW>7/290/11480\rRWY 29/11811/293";
    std::memcpy(&fake.data[0x3380], message, sizeof message);
    wire::StoreU32(&fake.data[0x0BE8], 16383);
    wire::StoreU32(&fake.data[0x0BDC], 8192);
    ScriptState script;
    script.host = &fake.host;
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/value_display.lua", KOVENET_SOURCE_DIR);
    lua_State* L = NewScriptLuaState(script);
    SetUpScriptState(L, script, 0);
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    lua_close(L);
    // Two setup calls, ten rounds that each write fields 1 to 3, and one close sent as field -1; a
    // script that ran more or fewer rounds changes this count.
    ASSERT_EQ(fields.calls.size(), 2u + 10u * 3u + 1u);
    EXPECT_EQ(fields.calls[0], "create Approach values 3 20 20");
    EXPECT_EQ(fields.calls[1], "topmost");
    EXPECT_EQ(fields.calls[2], "1 Waypoint LOWW, 7 miles, 290 degrees, tune 114.80");
    EXPECT_EQ(fields.calls[3], "2 Gear down");
    EXPECT_EQ(fields.calls[4], "3 Flaps 50%");
    EXPECT_EQ(fields.calls.back(), "-1 ");
    EXPECT_EQ(fake.logLines.back(), "LUA: display closed");
}

}  // namespace
}  // namespace kovenet::lua
