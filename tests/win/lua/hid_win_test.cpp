// The real HID layer under Wine, which has no HID devices here: enumeration ends, nothing is
// opened, and a script's OpenHid gets 0 by ids and by strings.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "client/lua/com_lib.h"
#include "client/lua/hid_lib.h"
#include "client/lua/script_setup.h"
#include "client/lua/win/hid_win.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

std::vector<std::string> logged;

TEST(HidWin, EnumerationEndsAndEveryDescribedDeviceCloses)
{
    const HidOps ops = HidWinOps();
    uint32_t index = 0;
    for (; index < 1024; ++index) {
        HidDeviceInfo info;
        void* device = nullptr;
        if (!ops.describe(ops.ctx, index, &info, &device))
            break;
        EXPECT_NE(info.path[0], 0) << index;
        if (device)
            ops.close(ops.ctx, device);
    }
    EXPECT_LT(index, 1024u);
}

TEST(HidWin, ScriptFindsNoDeviceByIdsOrStrings)
{
    logged.clear();
    const HidOps* ops = InitHidDevices([](const char* text) { logged.push_back(text); }, true);
    ASSERT_NE(ops, nullptr);
    DeviceLayer layer;
    FakeHost fake;
    fake.host.devices = &layer;
    fake.host.hid = ops;
    ScriptState script;
    script.host = &fake.host;
    script.index = 1;
    lua_State* L = NewScriptLuaState(script);
    ASSERT_NE(L, nullptr);
    SetUpScriptState(L, script, 0);
    // Ids and strings no device has; whatever the prefix lists, these match nothing.
    for (const char* call : {"com.OpenHid(0xFFF1, 0xFFF2)", "com.openhid(0xFFF1, 0xFFF2, 1, 2)",
                             "com.OpenHid('No Such Maker \\1', 'No Such Product \\1')"})
        EXPECT_EQ(RunChunk(L, (std::string("return select('#', ") + call + "), " + call).c_str()), "1 0") << call;
    EXPECT_EQ(RunChunk(L, "return com.GetHidButtonCount(1), com.GetHidCount(1, 'x')"), "0 0 0");
    EXPECT_EQ(RunChunk(L, "local r, n = com.ReadReport(1) return #r, n"), "0 0");
    EXPECT_EQ(layer.head, nullptr);
    lua_close(L);
    // What was logged describes devices only.
    for (const std::string& line : logged)
        EXPECT_TRUE(line.rfind("Device at \"", 0) == 0 || line.rfind("HID: ", 0) == 0 ||
                    line.rfind("Manufacturer= ", 0) == 0 || line.rfind("Product= ", 0) == 0 ||
                    line.rfind("Serial Number= ", 0) == 0)
            << line;
}

}  // namespace
}  // namespace kovenet::lua
