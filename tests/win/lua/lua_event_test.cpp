// Event traps of scripts in the real Kovelon: the timer, the terminate trap before a kill, and,
// with Kovehub in the simulator host stand-in on a server PC, offset traps and simulator events
// driven by what the simulator holds.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

constexpr int kInstance = 43;

void RemoveTree(const std::string& path)
{
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    PROCESS_INFORMATION pi{};
    if (StartProgram("cmd /c rmdir /s /q \"" + path + "\"", nullptr, &pi)) {
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

// The parts must all be in text, in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& p : parts) {
        const size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: " << p << "\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// Kovelon in a scratch folder of the test's own; scripts live in sub\ and are started from
// Initial.LUA (Wine reports the Archive attribute on every file, which would auto-run them all).
// With a server, Kovehub runs in the simulator host on the server PC prefix.
class LuaEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        run = ExeFolder() + "le_" + info->name() + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        RemoveTree(run);
        ASSERT_TRUE(PrepareHostFolder(run));
        CreateDirectoryA((run + "sub").c_str(), nullptr);
        ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", run));
        ASSERT_TRUE(CopyFromExeFolder("kvipc.exe", run));
        const std::vector<int> ports = FreePorts(3, SOCK_STREAM);
        port = ports[0];
        serverPort2 = ports[1];
        clientPort2 = ports[2];
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        std::ofstream(commands, std::ios::binary).close();
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        EndProgram(client, ClassName(kInstance), 15000);
        StopHost();
        if (!HasFailure())
            RemoveTree(run);
        WSACleanup();
    }

    void Script(const std::string& name, const std::string& text) { WriteText(run + name, text); }

    void StartClient(const std::string& userLines = "Log=Yes\r\n")
    {
        std::ofstream ini(run + "Kovelon.ini", std::ios::binary);
        ini << "[Config]\r\nClassInstance=" << kInstance << "\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort="
            << port << "\r\nPort2=" << clientPort2 << "\r\n[User]\r\n" << userLines;
        ini.close();
        ASSERT_TRUE(StartProgram("\"" + run + "Kovelon.exe\"", run.c_str(), &client));
        ASSERT_TRUE(WaitUntil([] { return FindWindowA(ClassName(kInstance).c_str(), nullptr) != nullptr; }, 20000));
    }

    void StartHost()
    {
        DeleteFileA((ServerPcDocuments() + "Kovehub.ini").c_str());
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << serverPort2 << "\r\n[User]\r\nLog=Errors+\r\n";
        ini.close();
        const std::string cmd = ServerPcCommand("/usr/lib/wine/wine64 \"" + run + "simhost.exe\" --modules \"" + run +
                                                "Modules\" --commands \"" + commands + "\" --writes \"" + writes +
                                                "\" --fps 30 --seconds 300");
        ASSERT_TRUE(StartProgram(cmd, run.c_str(), &host)) << cmd;
        hostRunning = true;
        ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never served on port " << port;
    }

    void StopHost()
    {
        if (!hostRunning)
            return;
        hostRunning = false;
        AppendLine(commands, "quit");
        const int p = port;
        if (!WaitUntil([p] { return !ServiceOpen(p); }, 30000)) {
            PROCESS_INFORMATION pi{};
            if (StartProgram(ServerPcCommand("/usr/lib/wine/wineserver -k"), run.c_str(), &pi)) {
                WaitForSingleObject(pi.hProcess, 20000);
                CloseHandle(pi.hProcess);
                CloseHandle(pi.hThread);
            }
        }
        if (host.hProcess) {
            WaitForSingleObject(host.hProcess, 5000);
            CloseHandle(host.hProcess);
            CloseHandle(host.hThread);
        }
        host = PROCESS_INFORMATION{};
    }

    std::string Log(const std::string& file) { return SlurpShared(run + file); }

    bool WaitFor(const std::string& file, const std::string& text, DWORD ms = 60000)
    {
        return WaitUntil([&] { return Contains(SlurpShared(run + file), text); }, ms);
    }

    std::string run, commands, writes;
    int port = 0, serverPort2 = 0, clientPort2 = 0;
    PROCESS_INFORMATION host{}, client{};
    bool hostRunning = false;
};

// A 100 ms timer over two seconds: about twenty calls (loose bounds: this is no timing test), then
// cancelling the timer ends the script.
TEST_F(LuaEvents, ATimerRunsUntilCancelled)
{
    Script("Initial.LUA", "ipc.runlua('sub\\\\Ticks')\n");
    Script("sub\\Ticks.lua", "local n, first = 0, nil\n"
                             "function tick(t)\n"
                             "  first = first or t\n"
                             "  n = n + 1\n"
                             "  if t - first >= 2000 then ipc.log('ticks ' .. n) event.cancel('tick') end\n"
                             "end\n"
                             "event.timer(100, 'tick')\n"
                             "ipc.log('armed')\n");
    port = 1;  // no server needed
    StartClient();
    ASSERT_TRUE(WaitFor("sub\\Ticks.log", "LUA: ended", 30000)) << Log("sub\\Ticks.log") << Log("Kovelon.log");
    const std::string log = Log("sub\\Ticks.log");
    const size_t at = log.find("LUA: ticks ");
    ASSERT_NE(at, std::string::npos) << log;
    const int ticks = std::atoi(log.c_str() + at + 11);
    EXPECT_GE(ticks, 8) << log;
    EXPECT_LE(ticks, 40) << log;
    EXPECT_TRUE(InOrder(log, {"LUA: armed", "LUA: ticks", "LUA: ended"}));
}

// Restarting a script kills the running one: its terminate trap runs first. A script with only a
// terminate trap stays alive in its event loop until then; one that winds down by itself after the
// trap writes its own end, one stuck in a call inside the trap is ended with the kill line.
TEST_F(LuaEvents, TheTerminateTrapRunsBeforeTheKill)
{
    Script("Initial.LUA", "ipc.runlua('sub\\\\Stays') ipc.runlua('sub\\\\Stuck')\n"
                          "ipc.sleep(1500)\n"
                          "ipc.runlua('sub\\\\Stays', 1) ipc.runlua('sub\\\\Stuck', 1)\n"
                          "ipc.log('restarted')\n");
    Script("sub\\Stays.lua", "function bye() ipc.log('bye ' .. ipcPARAM) end\n"
                             "event.terminate('bye')\n"
                             "ipc.log('waiting ' .. ipcPARAM)\n");
    Script("sub\\Stuck.lua", "local socket = require('socket.core')\n"
                             "function bye() ipc.log('bye ' .. ipcPARAM) socket.sleep(60) ipc.log('never') end\n"
                             "event.Terminate('bye')\n"
                             "ipc.log('waiting ' .. ipcPARAM)\n");
    port = 1;
    StartClient();
    ASSERT_TRUE(WaitFor("Initial.log", "LUA: restarted", 30000)) << Log("Kovelon.log");
    ASSERT_TRUE(WaitFor("sub\\Stays.log", "LUA: waiting 1", 10000)) << Log("sub\\Stays.log");
    ASSERT_TRUE(WaitFor("sub\\Stuck.log", "LUA: waiting 1", 10000)) << Log("sub\\Stuck.log");
    const std::string stays = Log("sub\\Stays.log");
    EXPECT_TRUE(InOrder(stays, {"LUA: waiting 0\r\n", "LUA: bye 0\r\n", "LUA: ended", "Log Closed",
                                "LUA: beginning", "LUA: waiting 1\r\n"}));
    EXPECT_EQ(CountOf(stays, "LUA: bye"), 1u) << stays;
    // The trap has about 5 ms before the stop: on a busy machine the stop can come before it reaches
    // its sleep, and the script then winds down by itself. Either way it never goes on past the
    // sleep, and its log ends before the restarted script begins.
    const std::string stuck = Log("sub\\Stuck.log");
    EXPECT_TRUE(InOrder(stuck, {"LUA: waiting 0\r\n", "LUA: bye 0\r\n", "Log Closed", "LUA: beginning",
                                "LUA: waiting 1\r\n"}))
        << stuck;
    EXPECT_TRUE(InOrder(stuck, {"LUA: bye 0\r\n", ">>> Thread killed <<<\r\n", "Log Closed"}) ||
                InOrder(stuck, {"LUA: bye 0\r\n", "LUA: ended", "Log Closed"}))
        << stuck;
    EXPECT_FALSE(Contains(stuck, "never")) << stuck;
    const std::string clientLog = Log("Kovelon.log");
    EXPECT_TRUE(Contains(clientLog, "Stays.lua\": killed")) << clientLog;
    EXPECT_TRUE(Contains(clientLog, "Stuck.lua\": killed")) << clientLog;
}

// Offset traps against what the simulator holds: called once at registration and once per change
// (never for the unchanged frames between), a mask ignores the bits it leaves out, two traps on one
// offset are called in registration order, and the aircraft counter gives AIRCRAFTCHANGE.
TEST_F(LuaEvents, OffsetTrapsAndSimulatorEventsFollowTheSimulator)
{
    Script("Initial.LUA",
           "local t = ipc.elapsedtime()\n"
           "while ipc.readUB(0x5507) ~= 0x65 and ipc.elapsedtime() - t < 90000 do ipc.sleep(200) end\n"
           "ipc.runlua('sub\\\\Traps')\n");
    Script("sub\\Traps.lua", "function changed(o, v) ipc.log('changed ' .. v) end\n"
                             "function masked(o, v) ipc.log('masked ' .. v) end\n"
                             "function first(o, v) ipc.log('first ' .. v) end\n"
                             "function second(o, v) ipc.log('second ' .. v) end\n"
                             "function sim(v) ipc.log('sim ' .. v) end\n"
                             "function icpt(o, v) ipc.log('intercepted ' .. v) end\n"
                             "event.offset(0x5500, 'UW', 'changed')\n"
                             "event.offsetmask(0x5502, 1, 'UB', 'masked')\n"
                             "event.offset(0x5504, 'UB', 'first')\n"
                             "event.offset(0x5504, 'UB', 'second')\n"
                             "event.sim(AIRCRAFTCHANGE, 'sim')\n"
                             "event.intercept(0x5510, 'UW', 'icpt')\n"
                             "ipc.log('ready')\n");
    StartHost();
    AppendLine(commands, "set 5500 0A00000000000065");
    StartClient();
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: second 0", 120000)) << Log("Kovelon.log") << Log("sub\\Traps.log");
    EXPECT_TRUE(InOrder(Log("sub\\Traps.log"), {"LUA: ready", "LUA: changed 10\r\n", "LUA: masked 0\r\n",
                                                "LUA: first 0\r\n", "LUA: second 0\r\n"}));

    AppendLine(commands, "set 5502 02");  // bit 1 only: masked out
    AppendLine(commands, "set 5500 0B00");
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: changed 11", 20000)) << Log("sub\\Traps.log");
    AppendLine(commands, "set 5502 03");
    AppendLine(commands, "set 5504 07");
    AppendLine(commands, "set 32FC 0100");
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: second 7", 20000)) << Log("sub\\Traps.log");
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: sim 4", 20000)) << Log("sub\\Traps.log");
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: masked 1", 20000)) << Log("sub\\Traps.log");
    // Many unchanged frames later, still one call per change.
    Sleep(1500);
    const std::string log = Log("sub\\Traps.log");
    EXPECT_TRUE(InOrder(log, {"LUA: first 7\r\n", "LUA: second 7\r\n"})) << log;
    EXPECT_EQ(CountOf(log, "LUA: changed"), 2u) << log;
    EXPECT_EQ(CountOf(log, "LUA: masked"), 2u) << log;
    EXPECT_EQ(CountOf(log, "LUA: first"), 2u) << log;
    EXPECT_EQ(CountOf(log, "LUA: sim"), 1u) << log;

    // An application's write to the intercepted offset reaches the script and never the simulator;
    // a write beside it goes through as usual.
    for (const char* write : {"write 5510 3412", "write 5512 0100"}) {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(StartProgram("\"" + run + "kvipc.exe\" --instance " + std::to_string(kInstance) + " " + write,
                                 run.c_str(), &pi));
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    ASSERT_TRUE(WaitFor("sub\\Traps.log", "LUA: intercepted 4660", 20000)) << Log("sub\\Traps.log");
    ASSERT_TRUE(WaitUntil([&] { return Contains(Slurp(writes), "WRITE 2 5512: 01 00"); }, 20000)) << Slurp(writes);
    EXPECT_FALSE(Contains(Slurp(writes), " 5510:")) << Slurp(writes);
}

// The number at the start of the log line holding text (milliseconds since the client started).
long LineTime(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t start = log.rfind('\n', at);
    return std::atol(log.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// A menu the simulator puts into the text area reaches a textmenu trap as kind 2 with its two
// entries (each with its zero byte); a registered trap has told the server this client wants texts.
TEST_F(LuaEvents, AMenuFromTheServerReachesATextMenuTrap)
{
    Script("Initial.LUA", "ipc.runlua('sub\\\\Menu')\n");
    Script("sub\\Menu.lua", "function menu(kind, sub, flag, number, unsigned, count, entries)\n"
                            "  local t = {}\n"
                            "  for i = 1, count do t[#t + 1] = entries[i]:gsub('%z', '') .. '/' .. #entries[i] end\n"
                            "  ipc.log(string.format('menu %d %d %s %g %d %d %s', kind, sub, tostring(flag), number,\n"
                            "                        unsigned, count, table.concat(t, ',')))\n"
                            "end\n"
                            "event.textmenu('menu')\n"
                            "ipc.log('ready')\n");
    StartHost();
    StartClient("Log=TEXTMENU\r\n");
    ASSERT_TRUE(WaitFor("sub\\Menu.log", "LUA: ready", 60000)) << Log("Kovelon.log");
    ASSERT_TRUE(WaitUntil([&] { return Contains(Slurp(writes), "WRITE 1 333D: 01"); }, 60000))
        << Slurp(writes) << Log("Kovelon.log");
    // Header (type 0x200, 2.5, 7, length 5) and "A\0B\0\0", with the area's first DWORD set.
    AppendLine(commands, "set B000 01000000000200000000204007000000050000004100420000");
    ASSERT_TRUE(WaitFor("sub\\Menu.log", "LUA: menu", 30000)) << Log("Kovelon.log") << Log("sub\\Menu.log");
    const std::string log = Log("sub\\Menu.log");
    EXPECT_TRUE(Contains(log, "LUA: menu 2 0 false 2.5 7 2 A/2,B/2\r\n")) << log;
    // The same menu again within 15 s is not passed on a second time.
    AppendLine(commands, "set B000 01000000000200000000204007000000050000004100420000");
    Sleep(1000);
    EXPECT_EQ(CountOf(Log("sub\\Menu.log"), "LUA: menu"), 1u) << Log("sub\\Menu.log");
    const std::string clientLog = Log("Kovelon.log");
    EXPECT_TRUE(Contains(clientLog, "###Text: Lua Event added: type mask = 2")) << clientLog;
    EXPECT_TRUE(Contains(clientLog, "###Text: Lua txt event: type=2, len=5")) << clientLog;
}

// The text file named for display is watched once a trap asks with bit 16: its content from the
// start, then what is appended, with number words and phonetics turned into digits and letters.
TEST_F(LuaEvents, TheTextFileMonitorDeliversNewLinesInDigitsAndLetters)
{
    const std::string file = run + "atc.txt";
    WriteText(file, "Cleared to land\r\n");
    Script("Initial.LUA", "ipc.runlua('sub\\\\Atc')\n");
    Script("sub\\Atc.lua", "function text(kind, sub, flag, number, unsigned, count, lines)\n"
                           "  for i = 1, count do ipc.log('line ' .. kind .. ' ' .. lines[i]:gsub('%z', '')) end\n"
                           "  if count == 0 then ipc.log('restart ' .. kind) end\n"
                           "end\n"
                           "event.textmenu(16, 'text')\n"
                           "ipc.log('ready')\n");
    port = 1;
    StartClient("Log=Yes\r\nTextFileforDisplay=" + file + "\r\n");
    ASSERT_TRUE(WaitFor("sub\\Atc.log", "LUA: line 16 Cleared to land", 30000))
        << Log("sub\\Atc.log") << Log("Kovelon.log");
    {
        std::ofstream more(file, std::ios::binary | std::ios::app);
        more << "Climb to Flight level One Two Zero, squawk Two Seven Zero Zero, Juliet Kilo\r\n";
    }
    ASSERT_TRUE(WaitFor("sub\\Atc.log", "squawk", 30000)) << Log("sub\\Atc.log");
    const std::string log = Log("sub\\Atc.log");
    EXPECT_TRUE(InOrder(log, {"LUA: ready", "LUA: restart 16", "LUA: line 16 Cleared to land\r\n",
                              "LUA: line 16 Climb to Flight level 120, squawk 2700, J K\r\n"}))
        << log;
    EXPECT_TRUE(Contains(Log("Kovelon.log"), "TextFile being monitored: \"" + file + "\", size 17"))
        << Log("Kovelon.log");
}

// A shutdown code from the server gives scripts the CLOSE event and them 330 ms before the client
// goes on with it.
TEST_F(LuaEvents, AShutdownCodeRaisesCloseAndWaitsForTheScripts)
{
    Script("Initial.LUA", "ipc.runlua('sub\\\\Bye')\n");
    Script("sub\\Bye.lua", "function closing(v) ipc.log('closing ' .. v) end\n"
                           "event.sim(CLOSE, 'closing')\n"
                           "ipc.log('ready')\n");
    port = 1;
    StartClient();
    ASSERT_TRUE(WaitFor("sub\\Bye.log", "LUA: ready", 30000)) << Log("Kovelon.log");
    const HWND main = FindWindowA(ClassName(kInstance).c_str(), nullptr);
    ASSERT_NE(main, nullptr);
    PostMessageA(main, 0x40B, 0xABCD, 0);
    ASSERT_TRUE(WaitFor("Kovelon.log", "FS closing down (param=ABCD)", 30000)) << Log("Kovelon.log");
    ASSERT_TRUE(WaitFor("sub\\Bye.log", "LUA: closing 1", 10000)) << Log("sub\\Bye.log");
    const std::string clientLog = Log("Kovelon.log");
    const long received = LineTime(clientLog, "Received shutdown offset code = ABCD");
    const long closing = LineTime(clientLog, "FS closing down (param=ABCD)");
    const long called = LineTime(Log("sub\\Bye.log"), "LUA: closing 1");
    ASSERT_GE(received, 0) << clientLog;
    // The log's clock is the timing thread's, which may lag a little behind a sleep: the bound
    // only shows that the client waited for the script instead of going straight on.
    EXPECT_GE(closing - received, 200) << clientLog;
    EXPECT_GE(called, received) << Log("sub\\Bye.log");
    EXPECT_LT(called, closing) << Log("sub\\Bye.log");
}

}  // namespace
