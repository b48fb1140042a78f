// Scripts in Kovelon connected to Kovehub in the simulator host stand-in: what a script writes
// arrives in the simulator's write log with the exact bytes, what it reads is what the simulator
// holds, an example plug-in of the user guide works as shipped, and a file that arrives through
// the file copy is never started by the auto-run scan.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// A numbered window class of its own: the application window class stays free for other tests
// of this PC, and kvipc finds this Kovelon by the instance.
constexpr int kInstance = 42;

ToolRun RunCommand(const std::string& folder, const std::string& commandLine, DWORD timeoutMs = 30000)
{
    ToolRun r;
    PipedProgram p;
    if (!p.Start(commandLine, folder.c_str()))
        return r;
    r.exitCode = p.Wait(timeoutMs);
    r.out = p.out;
    return r;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// One server PC (simhost with Kovehub, in a prefix of its own) and Kovelon on this PC, in a
// scratch folder of the test's own. Scripts live in sub\ and are started from Initial.LUA, since
// Wine reports the Archive attribute on every file (the auto-run scan would start them all).
class LuaServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        const std::string here = ExeFolder();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string id = std::string(info->name()) + "_" + std::to_string(GetCurrentProcessId());
        run = here + "ls_" + id + "\\";
        received = here + "lsrecv_" + id;
        // Wine hands out process ids again: what an earlier failed run left must go first.
        RemoveTree(run);
        RemoveTree(received);
        ASSERT_TRUE(PrepareHostFolder(run));
        CreateDirectoryA((run + "sub").c_str(), nullptr);
        for (const char* f : {"Kovelon.exe", "kvipc.exe"})
            ASSERT_TRUE(CopyFileA((here + f).c_str(), (run + f).c_str(), FALSE)) << f;
        const std::vector<int> ports = FreePorts(3, SOCK_STREAM);
        port = ports[0];
        serverPort2 = ports[1];
        clientPort2 = ports[2];
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        std::ofstream(commands, std::ios::binary).close();
        DeleteFileA((ServerPcDocuments() + "Kovehub.ini").c_str());
        CreateDirectoryA((run + "hubrecv").c_str(), nullptr);
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << serverPort2 << "\r\nReceiveFolder=" << run
            << "hubrecv\r\n[User]\r\nLog=Errors+\r\n";
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        EndProgram(client, ClassName(kInstance), 15000);
        StopHost();
        if (!HasFailure()) {
            RemoveTree(run);
            RemoveTree(received);
        }
        WSACleanup();
    }

    static void RemoveTree(const std::string& path)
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

    void Script(const std::string& name, const std::string& text) { WriteText(run + name, text); }

    void StartClient()
    {
        std::ofstream ini(run + "Kovelon.ini", std::ios::binary);
        ini << "[Config]\r\nClassInstance=" << kInstance << "\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort="
            << port << "\r\nPort2=" << clientPort2 << "\r\nReceiveFolder=" << received << "\r\n[User]\r\nLog=Yes\r\n";
        ini.close();
        ASSERT_TRUE(StartProgram("\"" + run + "Kovelon.exe\"", run.c_str(), &client));
        ASSERT_TRUE(WaitUntil([] { return FindWindowA(ClassName(kInstance).c_str(), nullptr) != nullptr; }, 20000));
    }

    // The module opens its service once its start-up timers have run (about 15 s).
    void StartHost()
    {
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
        if (!WaitUntil([p] { return !ServiceOpen(p); }, 30000))
            RunCommand(run, ServerPcCommand("/usr/lib/wine/wineserver -k"), 20000);
        if (host.hProcess) {
            WaitForSingleObject(host.hProcess, 5000);
            CloseHandle(host.hProcess);
            CloseHandle(host.hThread);
        }
        host = PROCESS_INFORMATION{};
    }

    bool SimulatorGot(const std::string& line, DWORD ms = 45000)
    {
        return WaitUntil([&] { return Contains(Slurp(writes), line); }, ms);
    }

    bool WaitFor(const std::string& file, const std::string& text, DWORD ms = 60000)
    {
        return WaitUntil([&] { return Contains(SlurpShared(run + file), text); }, ms);
    }

    std::string ClientLog() { return SlurpShared(run + "Kovelon.log"); }

    std::string run, received, commands, writes;
    int port = 0, serverPort2 = 0, clientPort2 = 0;
    PROCESS_INFORMATION host{}, client{};
    bool hostRunning = false;
};

// Initial.LUA waits until the simulator's data reach the script (the last byte of what the test
// set), then starts the scripts under test.
std::string InitialStarting(const std::string& names)
{
    return "local t = ipc.elapsedtime()\n"
           "while ipc.readUB(0x541F) ~= 0x65 and ipc.elapsedtime() - t < 90000 do ipc.sleep(200) end\n"
           "ipc.log('server data seen')\n" +
           names;
}

// What the test puts into the simulator for the reads: FE 00 | FE FF | FE FF FF FF | -2 as 64 bits |
// 1.5 as float | 2.25 as double | "kove".
const char kReadBytes[] = "FE00FEFFFEFFFFFFFEFFFFFFFFFFFFFF0000C03F00000000000002406B6F7665";

TEST_F(LuaServer, WritesArriveWithTheirBytesAndReadsGiveWhatTheSimulatorHolds)
{
    Script("Initial.LUA", InitialStarting("ipc.runlua('sub\\\\Writes')\n"));
    // A pause after each write keeps every request its own block, so that each shows in the
    // simulator's log as written.
    Script("sub\\Writes.lua",
           "local function pause() ipc.sleep(150) end\n"
           "ipc.log('reads ' .. table.concat({ipc.readUB(0x5400), ipc.readSB(0x5400), ipc.readUW(0x5402),\n"
           "  ipc.readSW(0x5402), ipc.readUD(0x5404), ipc.readSD(0x5404), ipc.readDD(0x5408), ipc.readFLT(0x5410),\n"
           "  ipc.readDBL(0x5414), ipc.readSTR('541C', 4)}, ' '))\n"
           "ipc.log('struct ' .. table.concat({ipc.readStruct(0x5402, 'SW', 'SD', 0x541C, '4STR', 0x5410, 'FLT')}, ' '))\n"
           "ipc.keypress(65) pause()\n"
           "ipc.control(66587, 3) pause()\n"
           "ipc.macro('abc:def', 2) pause()\n"
           "ipc.btnToggle(287) pause()\n"
           "ipc.display('hello', 5) pause()\n"
           "ipc.display('hi', 1, 7) pause()\n"
           "ipc.lineDisplay('line', -3) pause()\n"
           "ipc.writeSTR(0x5300, 'abc') pause()\n"
           "ipc.writeSTR(0x5310, 'abcdef', 3) pause()\n"
           "ipc.writeSTR(0x5320, 'ab', 5) pause()\n"
           "ipc.writeStruct(0x5330, '2UW', 1, 2, 0x5340, 'UD', 7, 'SB', -1) pause()\n"
           "ipc.writeStruct(0x5350, '4STR', 'xy') pause()\n"
           "ipc.writeSD(0x5360, -2.7) pause()\n"
           "ipc.writeFLT(0x5368, 1.5) pause()\n"
           "ipc.log('writes done')\n");
    StartHost();
    AppendLine(commands, std::string("set 5400 ") + kReadBytes);
    StartClient();
    ASSERT_TRUE(WaitFor("sub\\Writes.log", "writes done", 120000)) << ClientLog() << SlurpShared(run + "Initial.log");
    const std::string log = SlurpShared(run + "sub\\Writes.log");
    EXPECT_TRUE(Contains(log, "LUA: reads 254 -2 65534 -2 4294967294 -2 -2 1.5 2.25 kove\r\n")) << log;
    EXPECT_TRUE(Contains(log, "LUA: struct -2 -2 kove 1.5\r\n")) << log;

    struct Case {
        const char* what;
        const char* line;
    };
    const Case cases[] = {
        {"keypress 65: control 1070, key with the default shifts 8", "WRITE 8 3110: 2E 04 00 00 41 08 00 00\n"},
        {"control with parameter", "WRITE 8 3110: 1B 04 01 00 03 00 00 00\n"},
        {"macro: parameter, then the name with its zero", "WRITE 12 0D6C: 02 00 00 00 61 62 63 3A 64 65 66 00\n"},
        {"button 287 toggled: bit 7 of 0x3363", "WRITE 1 3363: 80\n"},
        {"display text with its zero", "WRITE 6 9800: 68 65 6C 6C 6F 00\n"},
        {"display control: delay 5, line 0", "WRITE 4 9BFC: 00 20 05 00\n"},
        {"display in a new window: delay 7 with bit 14", "WRITE 4 9BFC: 00 20 07 40\n"},
        {"lineDisplay text", "WRITE 5 9800: 6C 69 6E 65 00\n"},
        {"lineDisplay control: line -3, bit 15", "WRITE 4 9BFC: 00 9D 00 00\n"},
        {"writeSTR without a length: the zero too", "WRITE 4 5300: 61 62 63 00\n"},
        {"writeSTR cut to its length", "WRITE 3 5310: 61 62 63\n"},
        {"writeSTR padded to its length", "WRITE 5 5320: 61 62 00 00 00\n"},
        {"writeStruct first run", "WRITE 4 5330: 01 00 02 00\n"},
        {"writeStruct run at a new offset", "WRITE 5 5340: 07 00 00 00 FF\n"},
        {"writeStruct string padded", "WRITE 4 5350: 78 79 00 00\n"},
        {"writeSD truncates toward zero", "WRITE 4 5360: FE FF FF FF\n"},
        {"writeFLT single precision", "WRITE 4 5368: 00 00 C0 3F\n"},
    };
    ASSERT_TRUE(SimulatorGot(cases[std::size(cases) - 1].line)) << Slurp(writes) << ClientLog();
    const std::string got = Slurp(writes);
    for (const Case& c : cases)
        EXPECT_TRUE(Contains(got, c.line)) << c.what << ": " << c.line << "\n" << got;
}

// The acceptance of the plug-in engine: heading_bug.lua of the user guide, copied as it is into a
// fresh Kovelon folder, logs the heading the simulator has and sets the heading bug there.
TEST_F(LuaServer, AnExamplePlugInReadsAndWritesTheSimulator)
{
    const std::string example = std::string(KOVENET_SOURCE_DIR) + "/docs/examples/heading_bug.lua";
    std::string source = Slurp("Z:" + example);
    ASSERT_FALSE(source.empty()) << example;
    Script("sub\\heading_bug.lua", source);
    Script("Initial.LUA", InitialStarting("ipc.runlua('sub\\\\heading_bug')\n"));
    StartHost();
    // Heading 271.4 degrees (360 degrees = 2^32), and the data Initial.LUA waits for.
    AppendLine(commands, "set 0580 BBDCFEC0");
    AppendLine(commands, std::string("set 5400 ") + kReadBytes);
    StartClient();
    ASSERT_TRUE(WaitFor("sub\\heading_bug.log", "LUA: ended", 120000)) << ClientLog() << SlurpShared(run + "Initial.log");
    const std::string log = SlurpShared(run + "sub\\heading_bug.log");
    EXPECT_TRUE(Contains(log, "LUA: heading 271.4\r\n")) << log;
    EXPECT_TRUE(Contains(log, "LUA: heading bug set to 270\r\n")) << log;
    // 270 degrees as 65536 per 360: 0xC000.
    EXPECT_TRUE(SimulatorGot("WRITE 2 07CC: 00 C0\n")) << Slurp(writes) << ClientLog();
}

// Files other PCs copy here land in the receive folder, which lies outside the program folder;
// the auto-run scan looks at the program folder only. A file really delivered by the file copy
// (Kovelon sending to itself over loopback) sits there and is never started, while the scan, as
// it runs, starts a script of the program folder.
TEST_F(LuaServer, ReceivedFilesAreNeverAutoRun)
{
    // Would write a line beside itself if it ever ran.
    const std::string probe = "ipc.log('probe ran')\n";
    Script("sub\\Probe.lua", probe);
    CreateDirectoryA(received.c_str(), nullptr);
    CreateDirectoryA((received + "\\Nested").c_str(), nullptr);
    WriteText(received + "\\Placed.lua", probe);
    WriteText(received + "\\Nested\\Placed.lua", probe);
    WriteText(received + "\\INITIAL.LUA", probe);
    Script("Initial.LUA", InitialStarting("ipc.log('initial done')\n"));
    StartHost();
    AppendLine(commands, std::string("set 5400 ") + kReadBytes);
    StartClient();
    ASSERT_TRUE(WaitFor("Initial.log", "initial done", 120000)) << ClientLog();

    // The file copy job: local path, zero, \\127.0.0.1\name, zero, written to 0x1000000.
    const std::string command = run + "sub\\Probe.lua" + std::string(1, '\0') + "\\\\127.0.0.1\\Copied.lua" +
                                std::string(1, '\0');
    const ToolRun copy = RunCommand(run, "\"" + run + "kvipc.exe\" --instance " + std::to_string(kInstance) +
                                             " write 1000000 " + Hex(command));
    EXPECT_EQ(copy.exitCode, 0u) << copy.out;
    ASSERT_TRUE(WaitUntil([&] { return Contains(ClientLog(), "Copied.lua\" ("); }, 30000)) << ClientLog();
    const DWORD copied = GetFileAttributesA((received + "\\Copied.lua").c_str());
    ASSERT_NE(copied, INVALID_FILE_ATTRIBUTES) << ClientLog();
    ASSERT_EQ(copied & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // A new script of the program folder: the scan (every 5 s) starts it, so scans do run.
    Script("Control.lua", "ipc.log('control ran')\n");
    ASSERT_TRUE(WaitFor("Control.log", "LUA: control ran", 30000)) << ClientLog();
    // Two more scans for good measure.
    Sleep(11000);
    for (const char* f : {"\\Copied.log", "\\Placed.log", "\\Nested\\Placed.log", "\\INITIAL.log"})
        EXPECT_EQ(GetFileAttributesA((received + f).c_str()), INVALID_FILE_ATTRIBUTES) << f;
    const std::string clientLog = ClientLog();
    EXPECT_FALSE(Contains(clientLog, "probe ran")) << clientLog;
    EXPECT_FALSE(Contains(clientLog, "Copied.lua\": killed")) << clientLog;
}

}  // namespace
