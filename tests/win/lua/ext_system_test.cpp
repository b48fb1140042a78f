// The ext and display libraries in the real Kovelon: a plug-in starts a program (kvsink under a
// name of its own), moves it, types into it with both key methods, sends it a message, closes it,
// and opens a value display; every step of the program shows in Kovelon.log with "Ext: ".
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// ClassInstance written to Kovelon.ini, and TearDown uses ClassName(kInstance) to find and end
// that same Kovelon window.
constexpr int kInstance = 57;
// kvsink is copied under this name so the script's ext.run('extsinkr.exe') and the "Ext:
// Starting/Terminating" log lines can be matched against it.
const char kSink[] = "extsinkr.exe";

class ExtSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps concurrent runs in separate folders; the trailing backslash lets
        // file names be appended directly.
        folder = ExeFolder() + "ext_system_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(CopyFileA((ExeFolder() + "kvsink.exe").c_str(), (folder + kSink).c_str(), FALSE));
        // Set in this process before StartProgram, so the started Kovelon inherits it.
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        // The ini points at port 1 on the loopback address, so no server is reached; this test
        // only exercises the local ext and display libraries.
        WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                                              "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n"
                                              "[User]\r\nLog=LUAKEYS\r\n");
    }

    void TearDown() override
    {
        // Kovelon is ended first; if ext.close left the sink running, its window, whose class is
        // the first argument the script passes it, is closed here.
        EndProgram(kovelon, ClassName(kInstance), 15000);
        if (HWND sink = FindWindowA("ExtSysSink", nullptr))
            PostMessageA(sink, WM_CLOSE, 0, 0);
        // On failure the folder and its logs are kept for inspection.
        if (!HasFailure())
            RemoveFolder(folder, {"Kovelon.exe", kSink, "Kovelon.ini", "Kovelon.log", "Initial.LUA", "Initial.log",
                                  "sink.log"});
    }

    std::string folder;
    PROCESS_INFORMATION kovelon{};
};

TEST_F(ExtSystem, PluginStartsMovesTypesIntoAndClosesAProgram)
{
    // The move loop retries every 100 ms, up to 100 times (about 10 s), because ext.move fails
    // until the sink has created its window.
    WriteText(folder + "Initial.LUA",
              "local h, err = ext.run('extsinkr.exe', [[ExtSysSink \"" + folder + "sink.log\"]])\n"
              "ipc.log('run ' .. err)\n"
              "for i = 1, 100 do if ext.move(h, 50, 0) then break end ipc.sleep(100) end\n"
              "ipc.log('size ' .. tostring(ext.size(h, 25, 25)))\n"
              "ipc.log('posted ' .. tostring(ext.postkeys(h, 'Ab')))\n"
              "ipc.log('sent ' .. tostring(ext.sendkeys(h, 34)))\n"
              "local d = display.create('Ext test', 2, 10, 10)\n"
              "display.show(d, 1, 'started')\n"
              "ipc.log('display ' .. (d ~= 0 and 'open' or 'none'))\n"
              "ipc.sleep(500)\n"
              "ext.close(h)\n"
              "ipc.sleep(500)\n"
              "ipc.log('running ' .. tostring(ext.isrunning(h)))\n");
    ASSERT_TRUE(StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
    // "Log Closed" marks the end of Initial.LUA, so every ipc.log line is written before the log
    // is read.
    ASSERT_TRUE(WaitUntil([&] { return Contains(SlurpShared(folder + "Initial.log"), "Log Closed"); }, 30000))
        << SlurpShared(folder + "Initial.log");
    const std::string script = SlurpShared(folder + "Initial.log");
    EXPECT_TRUE(Contains(script, "LUA: run 0\r\n")) << script;
    EXPECT_TRUE(Contains(script, "LUA: size true\r\n")) << script;
    EXPECT_TRUE(Contains(script, "LUA: posted true\r\n")) << script;
    EXPECT_TRUE(Contains(script, "LUA: sent true\r\n")) << script;
    EXPECT_TRUE(Contains(script, "LUA: display open\r\n")) << script;
    EXPECT_TRUE(Contains(script, "LUA: running false\r\n")) << script;

    const std::string sink = SlurpShared(folder + "sink.log");
    // A with Shift, then b without; the window closed when asked.
    EXPECT_TRUE(Contains(sink, "key 100 16 002A0001\nkey 100 65 001E0001\nkey 101 65 C01E0001\nkey 101 16 C02A0001\n"
                               "key 100 66 00300001\nkey 101 66 C0300001\n"))
        << sink;
    EXPECT_TRUE(Contains(sink, "close\n")) << sink;

    const std::string log = SlurpShared(folder + "Kovelon.log");
    EXPECT_TRUE(Contains(log, "Ext: Starting \"extsinkr.exe\"")) << log;
    EXPECT_TRUE(Contains(log, "Ext: Terminating \"extsinkr.exe\"")) << log;
    // The next three lines come from postkeys ('Ab' as posted messages) and sendkeys(h, 34), which
    // logs its key code and a SendInput of two entries.
    EXPECT_TRUE(Contains(log, "PostMessage(: Wnd=")) << log;
    EXPECT_TRUE(Contains(log, "SendInput for 2 entries:")) << log;
    EXPECT_TRUE(Contains(log, "VK=34, Scan=")) << log;
    // The display dialog of the main thread, with its first field.
    HWND dlg = FindWindowA(nullptr, "Ext test");
    ASSERT_NE(dlg, nullptr);
    char text[64] = {};
    GetDlgItemTextA(dlg, 201, text, sizeof text);
    EXPECT_STREQ(text, "started");
}

}  // namespace
