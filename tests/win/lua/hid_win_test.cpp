// The real HID layer under Wine, which has no HID devices here: enumeration ends, nothing is
// opened, and a script's OpenHid gets 0 by ids and by strings.
#include <windows.h>
#include <dbt.h>

#include <cstddef>
#include <cstring>

// The toolchain's HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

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

// A device-interface broadcast as the system makes it, with the HID class and the given name.
std::vector<char> Broadcast(const std::string& name, const GUID& cls)
{
    constexpr size_t at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    std::vector<char> b(at + name.size() + 1, 0);
    auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(b.data());
    d->dbcc_size = static_cast<DWORD>(b.size());
    d->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    d->dbcc_classguid = cls;
    std::memcpy(b.data() + at, name.c_str(), name.size() + 1);
    return b;
}

TEST(HidWin, ArrivalsAndRemovalsAreLoggedAndOddBroadcastsIgnored)
{
    logged.clear();
    InitHidDevices([](const char* text) { logged.push_back(text); }, true);
    logged.clear();
    GUID hid;
    HidD_GetHidGuid(&hid);
    const std::string path = "\\\\?\\HID#VID_1234&PID_5678#7&abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    std::vector<char> b = Broadcast(path, hid);
    HidDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(b.data()));
    // No such device is present here: the arrival still tells where it was.
    HidDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(b.data()));
    const std::vector<std::string> expected = {"***** This device has been removed:", "Device at \"" + path + "\"",
                                               "***** A device has been attached!", "Device at \"" + path + "\""};
    EXPECT_EQ(logged, expected);

    // What another program can send: another class, another event, no pointer or a wild one, a
    // stated size far beyond the block, a name with no end.
    logged.clear();
    GUID other = hid;
    other.Data1 ^= 1;
    std::vector<char> wrongClass = Broadcast(path, other);
    HidDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(wrongClass.data()));
    HidDeviceChange(DBT_DEVNODES_CHANGED, reinterpret_cast<LPARAM>(b.data()));
    HidDeviceChange(DBT_DEVICEARRIVAL, 0);
    HidDeviceChange(DBT_DEVICEARRIVAL, static_cast<LPARAM>(0x10));
    HidDeviceChange(DBT_DEVICEREMOVECOMPLETE, static_cast<LPARAM>(-64));
    EXPECT_TRUE(logged.empty()) << logged.front();
    // The stated size at the very end of readable memory: the copy stops at the name's room.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    auto* page = static_cast<char*>(VirtualAlloc(nullptr, si.dwPageSize * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
    std::vector<char> endless = Broadcast(std::string(600, 'x'), hid);
    auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(endless.data());
    d->dbcc_size = 0x7FFFFFF0;
    const size_t placed = si.dwPageSize - 100;
    std::memcpy(page + placed, endless.data(), 100);
    HidDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(page + placed));
    EXPECT_TRUE(logged.empty()) << logged.front();
    std::memcpy(page, endless.data(), endless.size());
    HidDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(page));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].size(), std::string("Device at \"\"").size() + kHidPathSize - 1);
    VirtualFree(page, 0, MEM_RELEASE);

    // With HID logging off nothing is read at all.
    logged.clear();
    InitHidDevices([](const char* text) { logged.push_back(text); }, false);
    HidDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(b.data()));
    EXPECT_TRUE(logged.empty());
}

TEST(HidWin, TheMainWindowCanRegisterForHidDevices)
{
    HWND w = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(w, nullptr);
    void* r = RegisterHidNotifications(w);
    EXPECT_NE(r, nullptr) << GetLastError();
    UnregisterHidNotifications(r);
    DestroyWindow(w);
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
