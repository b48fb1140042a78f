// The ext and display libraries on Windows, driven from Lua in the test's own process: kvsink
// (copied under a name of its own, so other tests' sinks never match) is the program started,
// found, arranged, typed into and closed; its log shows the command line, folder, show state and
// every key message. SendInput goes to a recorder; the display dialogs are made by a window of
// the test thread playing the client's main window.
#include <lua.hpp>

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/display_lib.h"
#include "client/lua/ext_lib.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"
#include "client/lua/win/display_win.h"
#include "client/lua/win/ext_win.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::lua {
namespace {

// The part before the dot is what name lookups match: isrunning finds 'extsinkq.exe' but not
// 'extsinkz'.
const char kSink[] = "extsinkq.exe";

// Guards clientLog, which both log callbacks append to and LogHas reads.
std::mutex logLock;
std::vector<std::string> clientLog;
// Returned by the keyLogging callback; switched on around a single PostKeys call only.
bool keyLogging = false;
// Every INPUT passed to the SendInput replacement, in order; recordedSizes holds one size argument
// per call.
std::vector<INPUT> recorded;
std::vector<int> recordedSizes;
std::string folder;
// Created once in SetUpTestSuite and given to InitValueDisplays.
HWND mainWindow = nullptr;

// Matches SendInput's signature; returning count reports every event as delivered.
UINT WINAPI RecordInput(UINT count, INPUT* inputs, int size)
{
    recorded.insert(recorded.end(), inputs, inputs + count);
    recordedSizes.push_back(size);
    return count;
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Messages numbered 0x50F go to ValueDisplayMessage; the dialog test sends one with foreign
    // arguments and expects 0.
    if (msg == 0x50F)
        return ValueDisplayMessage(wParam, lParam);
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Drains this thread's queue; dialogs and timers made on the test thread only advance while it
// runs.
void Pump()
{
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

// Compares whole lines, so a check must give the exact text logged.
bool LogHas(const std::string& line)
{
    std::lock_guard<std::mutex> hold(logLock);
    for (const std::string& l : clientLog)
        if (l == line)
            return true;
    return false;
}

class ExtWin : public ::testing::Test {
protected:
    // Runs once for the suite, so the copied sink, the ext setup, the SendInput replacement and
    // the main window are shared by every test.
    static void SetUpTestSuite()
    {
        folder = wintest::ExeFolder() + "ext_win_test\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        // FALSE lets an earlier run's copy be overwritten.
        ASSERT_TRUE(CopyFileA((wintest::ExeFolder() + "kvsink.exe").c_str(), (folder + kSink).c_str(), FALSE));
        ExtWinSetup setup;
        // Captureless lambdas turn into plain function pointers; the void* context argument is
        // unused.
        setup.clientLog = [](void*, const char* line) {
            std::lock_guard<std::mutex> hold(logLock);
            clientLog.emplace_back(line);
        };
        setup.keyLogging = [](void*) { return keyLogging; };
        setup.programFolder = folder;
        InitExtPrograms(setup);
        // From here on ext.sendkeys input goes to RecordInput, not to the desktop.
        SetExtSendInput(RecordInput);
        WNDCLASSA wc{};
        wc.lpfnWndProc = MainProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "KvExtTestMain";
        RegisterClassA(&wc);
        mainWindow = CreateWindowExA(0, "KvExtTestMain", "main", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                     wc.hInstance, nullptr);
        InitValueDisplays(mainWindow);
    }

    void SetUp() override
    {
        host.ext = ExtWinOps();
        host.display = DisplayWinOps();
        // Zeroes the destination, and only for offset 0x3380 with room enough writes the text;
        // display.show turns "<ABC>12/270/0" into "Waypoint ABC, 12 miles, 270 degrees" and
        // "RWY09L/9000/93" into "Runway 09L, 9000 feet, 093 degrees".
        host.readState = [](void*, uint32_t offset, uint32_t size, void* destination) {
            std::memset(destination, 0, size);
            const char text[] = "\r<ABC>12/270/0\nRWY09L/9000/93";
            if (offset == 0x3380 && size >= sizeof text)
                std::memcpy(destination, text, sizeof text);
            return 1;
        };
        // Pumping after each sleep lets a plug-in's sleeps run this thread's timers and dialogs.
        host.sleepMs = [](void*, uint32_t ms) {
            Sleep(ms);
            Pump();
        };
        host.tickMs = [](void*) { return static_cast<uint32_t>(GetTickCount()); };
        // Script output goes to the same list, so lines such as "LUA: placed: true" can be checked
        // with LogHas.
        host.scriptLog = [](void*, ScriptState*, const char* text) {
            std::lock_guard<std::mutex> hold(logLock);
            clientLog.emplace_back(text);
        };
        script.host = &host;
        L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
    }

    void TearDown() override
    {
        // Kills every program a test started, then waits up to three seconds per class for its
        // window to go, so the next test's FindWindowA never sees a leftover sink.
        for (const std::string& h : started)
            Run(("ext.kill(" + h + ")").c_str());
        for (const std::string& cls : classes)
            wintest::WaitUntil([&] { return FindWindowA(cls.c_str(), nullptr) == nullptr; }, 3000);
        lua_close(L);
    }

    std::string Run(const char* chunk)
    {
        return RunChunk(L, chunk);
    }

    std::string SinkLog(const std::string& cls) { return wintest::SlurpShared(folder + cls + ".log"); }

    // Starts a sink with its own class; the Lua handle as text ("" when it did not come up).
    std::string StartSink(const std::string& cls, const char* flags = "0")
    {
        // Removes an old log so the "ready " wait cannot match an earlier run's.
        DeleteFileA((folder + cls + ".log").c_str());
        // Lua long brackets keep the backslashes of the folder literal in the argument string.
        const std::string result = Run(("return ext.run('" + std::string(kSink) + "', [[" + cls + " \"" + folder +
                                        cls + ".log\"]], " + flags + ")")
                                           .c_str());
        // ext.run gives the handle and an error code; success means code 0 with a nonzero handle.
        const std::string handle = result.substr(0, result.find(' '));
        if (result != handle + " 0" || handle == "0") {
            ADD_FAILURE() << "ext.run gave " << result;
            return "";
        }
        // Recorded before the wait so TearDown ends the sink even if it never reports ready.
        started.push_back(handle);
        classes.push_back(cls);
        if (!wintest::WaitUntil([&] { return wintest::Contains(SinkLog(cls), "ready "); }, 10000)) {
            ADD_FAILURE() << cls << " did not come up; its log: " << SinkLog(cls);
            return "";
        }
        return handle;
    }

    ScriptHost host;
    ScriptState script;
    lua_State* L = nullptr;
    std::vector<std::string> started;
    std::vector<std::string> classes;
};

TEST_F(ExtWin, RunPassesCommandLineFolderAndShowStateThenCloseEndsIt)
{
    // EXT_MIN must reach the sink as show state 2, SW_SHOWMINIMIZED.
    const std::string h = StartSink("ExtSinkRun", "EXT_MIN, EXT_HIGH");
    ASSERT_FALSE(h.empty());
    const std::string log = SinkLog("ExtSinkRun");
    EXPECT_TRUE(wintest::Contains(log, "start cmd=\"" + folder + kSink + "\" ExtSinkRun \"" + folder + "ExtSinkRun.log\"\n"))
        << log;
    // The folder is logged without its trailing backslash.
    EXPECT_TRUE(wintest::Contains(log, "start dir=" + folder.substr(0, folder.size() - 1) + "\n")) << log;
    EXPECT_TRUE(wintest::Contains(log, "start show=2\n")) << log;
    EXPECT_TRUE(LogHas(std::string("Ext: Starting \"") + kSink + "\""));

    // isrunning accepts a handle or a program name.
    EXPECT_EQ(Run(("return ext.isrunning(" + h + "), ext.isrunning('extsinkq.exe'), ext.isrunning('extsinkz')").c_str()),
              "true true false");
    // runif finds the running copy (by the name's part before the dot) and starts nothing.
    EXPECT_EQ(Run((std::string("return ext.runif('") + kSink + "', 'ExtSinkTwo x')").c_str()), "0 -1");
    // An upper-case name that is only a prefix of the running one still matches.
    EXPECT_EQ(Run("return ext.runif('EXTSINK.EXE', 'ExtSinkTwo x')"), "0 -1");
    // Gives a copy started by mistake time to make its window before the check.
    Sleep(300);
    EXPECT_EQ(FindWindowA("ExtSinkTwo", nullptr), nullptr);

    // close asks the program to end, so the sink logs "close"; kill in the next test leaves no
    // such line.
    Run(("ext.close(" + h + ")").c_str());
    EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(SinkLog("ExtSinkRun"), "close\n"); }, 5000));
    EXPECT_TRUE(wintest::WaitUntil([&] { return Run(("return ext.isrunning(" + h + ")").c_str()) == "false"; }, 5000));
    EXPECT_TRUE(LogHas(std::string("Ext: Terminating \"") + kSink + "\""));
}

TEST_F(ExtWin, KillGethandleAndBadHandles)
{
    const std::string h = StartSink("ExtSinkKill");
    ASSERT_FALSE(h.empty());
    // gethandle gives its own handle; killing through it below also ends the program behind h.
    const std::string found = Run("return ext.gethandle('ExtSinkKill')");
    EXPECT_NE(found, "0");
    EXPECT_TRUE(LogHas("Ext: Found \"ExtSinkKill\""));
    EXPECT_EQ(Run("return ext.gethandle('No Such Window Title')"), "0");
    // Made-up and stale-looking handles: nothing happens, nothing breaks.
    EXPECT_EQ(Run("ext.close(12345); ext.kill(65536 + 1000); ext.kill(-1); ext.close(0/0); ext.focus(99999);"
                  "return ext.postkeys(65536 + 1000, 65), ext.sendkeys(3, 65), ext.postmessage(65536 + 1000, 1, 2, 3),"
                  " ext.isrunning(65536 + 1000), ext.state(65536 + 1000, 0)"),
              "false false false false false");
    Run(("ext.kill(" + found + ")").c_str());
    EXPECT_TRUE(LogHas("Ext: Killing \"ExtSinkKill\""));
    EXPECT_TRUE(wintest::WaitUntil([&] { return FindWindowA("ExtSinkKill", nullptr) == nullptr; }, 5000));
    // A kill ends the process without asking the window, so the sink never logs "close".
    EXPECT_FALSE(wintest::Contains(SinkLog("ExtSinkKill"), "close"));
    EXPECT_EQ(Run(("return ext.isrunning(" + h + ")").c_str()), "false");
}

TEST_F(ExtWin, FailedStartLogsTheError)
{
    // Error 2 is Windows' file-not-found code; no arguments at all gives -3.
    EXPECT_EQ(Run("return ext.run('missing-program.exe')"), "0 2");
    EXPECT_TRUE(LogHas("Ext: Failed 2 starting \"missing-program.exe\""));
    EXPECT_EQ(Run("return ext.run()"), "0 -3");
}

// The shell runs a program with the verb, parameters and show state and gives its process; the
// first window of that process becomes the program's window.
TEST_F(ExtWin, ShellStartsAProgramAndReportsFailures)
{
    DeleteFileA((folder + "ExtSinkShell.log").c_str());
    const std::string result =
        Run(("return ext.shell('" + std::string(kSink) + "', [[ExtSinkShell \"" + folder + "ExtSinkShell.log\"]], EXT_MIN)").c_str());
    // Split the same way as in StartSink: handle, then error code.
    const std::string handle = result.substr(0, result.find(' '));
    ASSERT_EQ(result, handle + " 0");
    ASSERT_NE(handle, "0");
    started.push_back(handle);
    classes.push_back("ExtSinkShell");
    // With no verb given the shell uses "open".
    EXPECT_TRUE(LogHas(std::string("Ext: Shelling \"") + kSink + "\" (for \"open\")"));
    ASSERT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(SinkLog("ExtSinkShell"), "ready "); }, 10000));
    const std::string log = SinkLog("ExtSinkShell");
    EXPECT_TRUE(wintest::Contains(log, "ExtSinkShell \"" + folder + "ExtSinkShell.log\"\n")) << log;
    EXPECT_TRUE(wintest::Contains(log, "start show=2\n")) << log;
    EXPECT_EQ(Run(("return ext.isrunning(" + handle + ")").c_str()), "true");
    Run(("ext.kill(" + handle + ")").c_str());
    EXPECT_TRUE(wintest::WaitUntil([] { return FindWindowA("ExtSinkShell", nullptr) == nullptr; }, 5000));

    // The missing document gives handle 0 and a nonzero code, and the log line must hold that same
    // code, taken from missing.substr(2).
    const std::string missing = Run("return ext.shell('missing-document.txt', EXT_PRINT)");
    EXPECT_EQ(missing.substr(0, 2), "0 ");
    EXPECT_NE(missing, "0 0");
    EXPECT_TRUE(LogHas("Ext: Failed " + missing.substr(2) + " shelling \"missing-document.txt\""));
}

// Every key, shift state and message as posted, compared with the window's own log.
TEST_F(ExtWin, PostkeysArriveAsTheExactMessageSequence)
{
    const std::string h = StartSink("ExtSinkKeys");
    ASSERT_FALSE(h.empty());
    struct Case {
        const char* args;
        std::vector<std::pair<uint8_t, uint32_t>> strokes;  // key, shifts
    };
    // Each args text goes to ext.postkeys; strokes lists the keys and shift flags it stands for,
    // so 'Ab' is A with Shift followed by B without.
    const Case cases[] = {
        {"'Ab'", {{'A', kKeyShift}, {'B', 0}}},
        {"65, 2", {{65, kKeyCtrl}}},
        {"112, 16, 34, 1", {{112, kKeyAlt}, {34, kKeyShift}}},
        {"13, 4", {{13, kKeyTab}}},
        {"'a', 1+2+32+64", {{'A', kKeyCtrl | kKeyWin | kKeyApps}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Only log text written after this point is compared.
        const size_t before = SinkLog("ExtSinkKeys").size();
        ASSERT_EQ(Run(("return ext.postkeys(" + h + ", " + c.args + ")").c_str()), "true");
        std::string expected;
        for (const auto& [vk, shifts] : c.strokes)
            for (const ExtPostedKey& m : PostedKeySequence(vk, shifts, [](void*, uint8_t k) {
                     return static_cast<uint8_t>(MapVirtualKeyA(k, MAPVK_VK_TO_VSC));
                 }, nullptr)) {
                char line[64];
                // The sink's format: message in three hex digits, key in decimal, lParam in eight
                // hex digits.
                std::snprintf(line, sizeof line, "key %03X %u %08X\n", m.message, m.vk, m.lParam);
                expected += line;
            }
        // Waits until the log has grown by the expected length, then compares exactly.
        ASSERT_TRUE(wintest::WaitUntil([&] { return SinkLog("ExtSinkKeys").size() >= before + expected.size(); }, 5000));
        EXPECT_EQ(SinkLog("ExtSinkKeys").substr(before), expected);
    }
    // The layout gives the scan codes: Shift 0x2A with A 0x1E.
    EXPECT_TRUE(wintest::Contains(SinkLog("ExtSinkKeys"), "key 100 16 002A0001\nkey 100 65 001E0001\nkey 101 65 C01E0001\n"));

    // Key logging is on for this call only; its last trace line is checked, the Alt key-up as
    // WM_SYSKEYUP with scan 56 and key 18.
    keyLogging = true;
    // The capitalised name ext.PostKeys is accepted as well.
    Run(("ext.PostKeys(" + h + ", 65, 16)").c_str());
    keyLogging = false;
    char line[120];
    std::snprintf(line, sizeof line, "PostMessage(: Wnd=%08X: WM_SYSKEYUP Rept=1, Scan=56, CNTX PREV TRNS Vk=18)",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(FindWindowA("ExtSinkKeys", nullptr))));
    EXPECT_TRUE(LogHas(line)) << line;

    // A registered message with lParam 4000000000, above 2^31, must reach the sink unchanged;
    // window handle 0 gives false.
    const UINT reg = RegisterWindowMessageA("KvExtPost");
    EXPECT_EQ(Run(("return ext.postmessage(" + h + ", " + std::to_string(reg) + ", 7, 4000000000), ext.postmessage(0, " +
                   std::to_string(reg) + ", 1, 1)").c_str()),
              "true false");
    EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(SinkLog("ExtSinkKeys"), "reg KvExtPost 7 4000000000\n"); },
                                   5000));
}

TEST_F(ExtWin, SendkeysGivesRealInputStructures)
{
    const std::string h = StartSink("ExtSinkSend");
    ASSERT_FALSE(h.empty());
    recorded.clear();
    recordedSizes.clear();
    // Two keys: 33 alone, then 34 with 17, which brings Shift and Alt down before it and up after
    // it in reverse order; one SendInput call per key gives two sizes.
    ASSERT_EQ(Run(("return ext.sendkeys(" + h + ", 33, 0, 34, 17)").c_str()), "true");
    ASSERT_EQ(recordedSizes.size(), 2u);
    EXPECT_EQ(recordedSizes[0], static_cast<int>(sizeof(INPUT)));
    struct Expected {
        WORD vk;
        DWORD flags;
    };
    const Expected expected[] = {
        {33, 0}, {33, KEYEVENTF_KEYUP},
        {16, 0}, {18, 0}, {34, KEYEVENTF_EXTENDEDKEY}, {34, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP},
        {18, KEYEVENTF_KEYUP}, {16, KEYEVENTF_KEYUP},
    };
    ASSERT_EQ(recorded.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded[i].type, static_cast<DWORD>(INPUT_KEYBOARD));
        EXPECT_EQ(recorded[i].ki.wVk, expected[i].vk);
        // Scan codes must come from the layout, as MapVirtualKeyA gives them.
        EXPECT_EQ(recorded[i].ki.wScan, MapVirtualKeyA(expected[i].vk, MAPVK_VK_TO_VSC));
        EXPECT_EQ(recorded[i].ki.dwFlags, expected[i].flags);
    }
}

TEST_F(ExtWin, MoveSizePositionAndStateRoundTrips)
{
    const std::string h = StartSink("ExtSinkPlace");
    ASSERT_FALSE(h.empty());
    HWND w = FindWindowA("ExtSinkPlace", nullptr);
    ASSERT_NE(w, nullptr);
    // Positions are percentages of the screen: move to 50, 0 on a 1024-pixel-wide screen puts the
    // left edge at 512.
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    RECT r;
    EXPECT_EQ(Run(("return ext.move(" + h + ", 50, 0)").c_str()), "true");
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, sw / 2);
    EXPECT_EQ(r.top, 0);
    // size keeps the left edge and sets width and height to 25 and 50 percent of the screen.
    EXPECT_EQ(Run(("return ext.size(" + h + ", 25, 50)").c_str()), "true");
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, sw / 2);
    EXPECT_EQ(r.right - r.left, sw / 4);
    EXPECT_EQ(r.bottom - r.top, sh / 2);
    // position finds the window by name; 10, 20, 30, 40 become left sw/10, top sh/5, width 3sw/10,
    // height 2sh/5.
    EXPECT_EQ(Run("return ext.position('ExtSinkPlace', 10, 20, 30, 40, 0)"), "true");
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, sw / 10);
    EXPECT_EQ(r.top, sh / 5);
    EXPECT_EQ(r.right - r.left, sw * 3 / 10);
    EXPECT_EQ(r.bottom - r.top, sh * 2 / 5);
    // A third argument of 9 is refused, as is a name no window has.
    EXPECT_EQ(Run(("return ext.move(" + h + ", 1, 1, 9)").c_str()), "false");
    EXPECT_EQ(Run("return ext.move('NoSuchWindowAnywhere', 1, 1)"), "false");

    EXPECT_EQ(Run(("return ext.state(" + h + ", EXT_MIN)").c_str()), "true");
    EXPECT_TRUE(IsIconic(w));
    EXPECT_EQ(Run(("return ext.state(" + h + ", EXT_MAX)").c_str()), "true");
    EXPECT_TRUE(IsZoomed(w));
    EXPECT_EQ(Run(("return ext.state(" + h + ", 0)").c_str()), "true");
    EXPECT_FALSE(IsZoomed(w));
    EXPECT_FALSE(IsIconic(w));
    EXPECT_EQ(Run(("return ext.state(" + h + ", EXT_HIDE)").c_str()), "true");
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ(Run(("return ext.state(" + h + ", EXT_FOCUS)").c_str()), "true");
    EXPECT_TRUE(IsWindowVisible(w));
    // EXT_CLOSE is not a state ext.state accepts.
    EXPECT_EQ(Run(("return ext.state(" + h + ", EXT_CLOSE)").c_str()), "false");
}

TEST_F(ExtWin, ExitEndsKillProgramsAndAsksCloseProgramsToClose)
{
    // Run last in this program: it empties the list (gtest runs the cases in order).
    const std::string k = StartSink("ExtSinkExitKill", "EXT_KILL");
    const std::string c = StartSink("ExtSinkExitClose", "EXT_CLOSE");
    const std::string n = StartSink("ExtSinkExitStay");
    ASSERT_FALSE(k.empty());
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(n.empty());
    // Kill-flagged programs must end, close-flagged ones get asked to close, the rest stay
    // running.
    EndExtPrograms();
    EXPECT_TRUE(wintest::WaitUntil([] { return FindWindowA("ExtSinkExitKill", nullptr) == nullptr; }, 5000));
    EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(SinkLog("ExtSinkExitClose"), "close\n"); }, 5000));
    // Gives the third sink time to end if it were wrongly ended, before checking it is still
    // there.
    Sleep(200);
    HWND stay = FindWindowA("ExtSinkExitStay", nullptr);
    EXPECT_NE(stay, nullptr);
    // The handles are gone with the list.
    EXPECT_EQ(Run(("return ext.isrunning(" + n + ")").c_str()), "false");
    // Its handles are gone, so TearDown must not use them; the remaining sink gets WM_CLOSE
    // directly, and TearDown still waits for every class.
    started.clear();
    if (stay)
        PostMessageA(stay, WM_CLOSE, 0, 0);
}

// The example plug-in of the documentation: Notepad started, placed, typed into and closed
// (its question about saving the typed text is ended by the close timer).
TEST_F(ExtWin, NotepadTypistExample)
{
    recorded.clear();
    script.index = -1;
    // KOVENET_SOURCE_DIR comes from the build and points at the source tree holding the examples.
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/notepad_typist.lua", KOVENET_SOURCE_DIR);
    // The plug-in's sleeps go through host.sleepMs, which pumps, so Notepad's windows and the
    // timer work during the run.
    ASSERT_TRUE(RunMainChunk(L, script));
    EXPECT_TRUE(LogHas("Ext: Starting \"C:\\Windows\\notepad.exe\""));
    EXPECT_TRUE(LogHas("LUA: placed: true"));
    EXPECT_TRUE(LogHas("LUA: posted: true"));
    EXPECT_TRUE(LogHas("LUA: sent: true"));
    EXPECT_TRUE(LogHas("Ext: Terminating \"C:\\Windows\\notepad.exe\""));
    // Enter, then B (with Shift), y, e.
    ASSERT_EQ(recorded.size(), 2u + 4u + 2u + 2u);
    EXPECT_EQ(recorded[0].ki.wVk, VK_RETURN);
    EXPECT_EQ(recorded[2].ki.wVk, VK_SHIFT);
    EXPECT_EQ(recorded[3].ki.wVk, 'B');
    // The close timer runs on this (the main) thread: Notepad is gone within its two seconds.
    EXPECT_TRUE(wintest::WaitUntil([&] {
        // Pumping lets the close timer fire on this thread.
        Pump();
        return Run("return ext.isrunning('notepad.exe')") == "false";
    }, 8000));
}

// The display dialogs: made by the main window's thread, sixteen fields 201 to 216.
TEST_F(ExtWin, DisplayDialogFieldsAndBadHandles)
{
    // The handle comes back as a number and is turned back into an HWND.
    const std::string h = Run("return display.create('Gear values', 5, 30, 40)");
    HWND dlg = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(h)));
    ASSERT_TRUE(IsWindow(dlg)) << h;
    char text[200] = {};
    GetWindowTextA(dlg, text, sizeof text);
    EXPECT_STREQ(text, "Gear values");
    RECT r;
    GetWindowRect(dlg, &r);
    EXPECT_EQ(r.left, 30);
    EXPECT_EQ(r.top, 40);
    // Every one of the sixteen fields exists, but only the five asked for are visible.
    for (int id = 201; id <= 216; ++id) {
        ASSERT_NE(GetDlgItem(dlg, id), nullptr) << id;
        EXPECT_EQ(IsWindowVisible(GetDlgItem(dlg, id)) != 0, id <= 205) << id;
    }
    // An empty title gives the default one.
    const std::string full = Run("return display.create('', 16)");
    HWND fullDlg = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(full)));
    ASSERT_TRUE(IsWindow(fullDlg));
    GetWindowTextA(fullDlg, text, sizeof text);
    EXPECT_STREQ(text, "Lua Value Display");
    RECT fr;
    GetWindowRect(fullDlg, &fr);
    // A five-field dialog is 7/18 the height of a sixteen-field one: for 360 pixels, 140.
    EXPECT_EQ(r.bottom - r.top, (fr.bottom - fr.top) * 7 / 18);

    // Text shows as given; a number selects what is read and formatted from the host state: 1 the
    // waypoint, 2 the runway, and 9 gives "<unknown>".
    Run(("display.show(" + h + ", 1, 'gear down'); display.show(" + h + ", 2, 1); display.Show(" + h + ", 3, 2);"
         "display.show(" + h + ", 4, 9)").c_str());
    GetDlgItemTextA(dlg, 201, text, sizeof text);
    EXPECT_STREQ(text, "gear down");
    GetDlgItemTextA(dlg, 202, text, sizeof text);
    EXPECT_STREQ(text, "Waypoint ABC, 12 miles, 270 degrees");
    GetDlgItemTextA(dlg, 203, text, sizeof text);
    EXPECT_STREQ(text, "Runway 09L, 9000 feet, 093 degrees");
    GetDlgItemTextA(dlg, 204, text, sizeof text);
    EXPECT_STREQ(text, "<unknown>");
    Run(("display.clear(" + h + ")").c_str());
    GetDlgItemTextA(dlg, 201, text, sizeof text);
    EXPECT_STREQ(text, "");

    // Windows that are not display dialogs are never sent to; a foreign creation message is refused.
    const std::string mainNumber = std::to_string(reinterpret_cast<uintptr_t>(mainWindow));
    // The main window and a made-up number are not display dialogs, so nothing is closed or shown.
    Run(("display.close(" + mainNumber + "); display.show(" + mainNumber + ", 1, 'x'); display.close(123456)").c_str());
    EXPECT_TRUE(IsWindow(mainWindow));
    EXPECT_EQ(SendMessageA(mainWindow, 0x50F, 0x1000, 0x2000), 0);
    EXPECT_EQ(SendMessageA(dlg, WM_COMMAND, 1, 0x2000), 0);

    // Counted before, so the two closes must lower it by exactly two.
    const int open = OpenValueDisplays();
    Run(("display.close(" + h + "); display.Close(" + full + ")").c_str());
    EXPECT_FALSE(IsWindow(dlg));
    EXPECT_FALSE(IsWindow(fullDlg));
    EXPECT_EQ(OpenValueDisplays(), open - 2);
    // Handles messages left from destroying the dialogs.
    Pump();
}

}  // namespace
}  // namespace kovenet::lua
