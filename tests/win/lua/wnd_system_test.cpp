// A plug-in's text window in the real Kovelon: it opens where the user left it after Kovelon
// restarts, through [ExtWindow] in Kovelon.ini.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// A numbered window class of its own, so this test needs no lock on the plain one.
constexpr int kInstance = 48;

class WndSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = ExeFolder() + "wnd_system_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                                              "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n");
        // The process id in the title lets FindWindowA by class and title pick this run's window
        // and no other.
        title = "Panel " + std::to_string(GetCurrentProcessId());
        // The numbers after the line limit 5 are left, top, width and height: the first start must
        // place the window at 100, 100.
        WriteText(folder + "Initial.LUA", "local w = wnd.open('" + title + "', 5, 100, 100, 300, 200)\n"
                                          "wnd.text(w, 'hello')\n"
                                          "ipc.log('window ' .. w)\n");
    }

    void TearDown() override
    {
        EndProgram(kovelon, ClassName(kInstance), 15000);
        if (!HasFailure())
            RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Initial.LUA", "Initial.log"});
    }

    HWND StartAndFindWindow()
    {
        if (!StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon))
            return nullptr;
        HWND w = nullptr;
        // The handle is kept by assignment inside the predicate; WaitUntil's result is not needed,
        // because w stays null when no window appears within 20 s.
        WaitUntil([&] { return (w = FindWindowA("LuaExtWindow", title.c_str())) != nullptr; }, 20000);
        return w;
    }

    static RECT RectOf(HWND w)
    {
        RECT rc{};
        GetWindowRect(w, &rc);
        return rc;
    }

    std::string folder;
    std::string title;
    PROCESS_INFORMATION kovelon{};
};

TEST_F(WndSystem, WindowReopensWhereTheUserLeftItAfterARestart)
{
    HWND w = StartAndFindWindow();
    ASSERT_NE(w, nullptr) << SlurpShared(folder + "Kovelon.log");
    RECT rc = RectOf(w);
    EXPECT_EQ(rc.left, 100);
    EXPECT_EQ(rc.top, 100);
    // The user moves and resizes it, then closes it with its close box.
    SetWindowPos(w, nullptr, 150, 160, 320, 220, SWP_NOZORDER | SWP_NOACTIVATE);
    // WM_CLOSE is sent, not posted, so the window handles it, as a click on its close box would,
    // before IsWindow is asked.
    SendMessageA(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    EndProgram(kovelon, ClassName(kInstance), 15000);

    // The INI file is read only after the client has ended, so the place kept for the window has
    // been written by then.
    const std::string ini = Slurp(folder + "Kovelon.ini");
    // SetWindowPos took 150, 160 as position and 320, 220 as size, so the value under the title
    // key reads [left,top,width,height].
    EXPECT_TRUE(Contains(ini, "[ExtWindow]\r\n" + title + "=[150,160,320,220]\r\n")) << ini;
    EXPECT_TRUE(Contains(ini, "ClassInstance=" + std::to_string(kInstance))) << ini;

    // The script asks for 100, 100, 300, 200 again, yet the window must take the saved rectangle.
    w = StartAndFindWindow();
    ASSERT_NE(w, nullptr) << SlurpShared(folder + "Kovelon.log");
    rc = RectOf(w);
    EXPECT_EQ(rc.left, 150);
    EXPECT_EQ(rc.top, 160);
    EXPECT_EQ(rc.right - rc.left, 320);
    EXPECT_EQ(rc.bottom - rc.top, 220);
}

}  // namespace
