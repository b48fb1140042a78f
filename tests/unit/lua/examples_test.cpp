// The example plug-ins of docs/examples run as a user's plug-in would, over the fake host: what
// they log and what they write.
#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

class Examples : public ::testing::Test {
protected:
    // Runs docs/examples/name as a script's main chunk; false after an error.
    bool RunExample(const char* name)
    {
        script.host = &fake.host;
        std::snprintf(script.path, sizeof script.path, "%s/docs/examples/%s", KOVENET_SOURCE_DIR, name);
        lua_State* L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
        const bool ok = RunMainChunk(L, script);
        lua_close(L);
        return ok;
    }

    FakeHost fake;
    ScriptState script;
};

TEST_F(Examples, HeadingBugLogsTheHeadingAndSetsTheBug)
{
    wire::StoreU32(&fake.data[0x0580], static_cast<uint32_t>(std::llround(271.4 / 360 * 4294967296.0)));
    ASSERT_TRUE(RunExample("heading_bug.lua")) << (fake.logLines.empty() ? "" : fake.logLines.back());
    ASSERT_EQ(fake.logLines.size(), 2u);
    EXPECT_EQ(fake.logLines[0], "LUA: heading 271.4");
    EXPECT_EQ(fake.logLines[1], "LUA: heading bug set to 270");
    ASSERT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0].offset, 0x07CCu);
    EXPECT_EQ(wire::LoadU16(fake.writes[0].bytes.data()), 49152);
}

TEST_F(Examples, GearWatchLogsBothValuesFromOneRequestEachTime)
{
    wire::StoreU32(&fake.data[0x0BE8], 16383);
    wire::StoreU32(&fake.data[0x0BDC], 8192);
    ASSERT_TRUE(RunExample("gear_watch.lua"));
    ASSERT_EQ(fake.logLines.size(), 30u);
    EXPECT_EQ(fake.logLines[0], "LUA: gear 16383 flaps 8192");
    EXPECT_EQ(fake.localRequests, 30);
    EXPECT_GE(fake.tick - 1000, 30u * 333u);
}

}  // namespace
}  // namespace kovenet::lua
