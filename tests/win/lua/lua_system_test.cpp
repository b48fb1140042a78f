// Lua scripts in the real Kovelon: lifecycle lines, ending from inside, kills of busy and blocked
// scripts, the slot limit, and the client answering applications throughout.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// A numbered window class of its own, so these tests need no lock on the plain one.
constexpr int kInstance = 41;

class LuaSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = ExeFolder() + "lua_" + info->name() + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        // Wine hands out process ids again: a folder an earlier failed run left must not lend
        // this run its logs.
        RemoveTree(folder);
        CreateDirectoryA(folder.c_str(), nullptr);
        CreateDirectoryA((folder + "sub").c_str(), nullptr);
        ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(CopyFromExeFolder("kvipc.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                                              "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n");
    }

    void TearDown() override
    {
        EndProgram(kovelon, ClassName(kInstance), 15000);
        // Scratch folders stay behind only when a test failed, for a look at the logs.
        if (!HasFailure())
            RemoveTree(folder);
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

    void Script(const std::string& name, const std::string& text) { WriteText(folder + name, text); }

    void Start()
    {
        ASSERT_TRUE(StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(WaitUntil([] { return FindWindowA(ClassName(kInstance).c_str(), nullptr) != nullptr; }, 20000));
    }

    std::string ClientLog() { return SlurpShared(folder + "Kovelon.log"); }
    std::string ScriptLogText(const std::string& name) { return SlurpShared(folder + name); }

    bool WaitFor(const std::string& file, const std::string& text, DWORD ms = 10000)
    {
        return WaitUntil([&] { return Contains(SlurpShared(folder + file), text); }, ms);
    }

    // The client still answers an application: kvipc reads an offset through the window.
    bool AnswersApplications()
    {
        const ToolRun run = RunProgram(folder, "kvipc.exe\" --instance " + std::to_string(kInstance) + " read 3304 4",
                                       30000);
        return run.exitCode == 0;
    }

    // Positions of the parts in text, which must all be there and in this order.
    static ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts)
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

    std::string folder;
    PROCESS_INFORMATION kovelon{};
};

TEST_F(LuaSystem, LifecycleLinesAndEndingsFromInside)
{
    Script("Initial.LUA", "ipc.log('initial ' .. ipcPARAM)\n"
                          "ipc.runlua('sub\\\\Exits', 5)\n"
                          "ipc.runlua('sub\\\\Fails')\n"
                          "ipc.runlua('sub\\\\Unprotected')\n"
                          "ipc.runlua('sub\\\\Missing')\n");
    Script("sub\\Exits.lua", "ipc.log('param ' .. ipcPARAM) os.exit() ipc.log('after exit')\n");
    Script("sub\\Fails.lua", "ipc.log('going') error('boom') ipc.log('after error')\n");
    // An error raised outside any protected call: inside a coroutine resumed by a C function
    // would still be protected, so this goes through the panic path with an unprotected call.
    Script("sub\\Unprotected.lua", "ipc.log('unprotected') ipc.exit() ipc.log('after')\n");
    Start();
    ASSERT_TRUE(WaitFor("Initial.log", "Log Closed")) << ScriptLogText("Initial.log");
    EXPECT_TRUE(InOrder(ScriptLogText("Initial.log"),
                        {"********* LUA: \"Initial\" Log [from Kovelon] *********\r\n", "Date (dmy): ",
                         ": Client name is ", "LUA: beginning \"" + folder + "Initial.LUA\"\r\n",
                         "LUA: initial 0\r\n", "LUA: ended \"" + folder + "Initial.LUA\"\r\n",
                         "********* LUA execution terminated: Log Closed *********\r\n\r\n"}));

    ASSERT_TRUE(WaitFor("sub\\Exits.log", "Log Closed")) << ScriptLogText("sub\\Exits.log");
    const std::string exits = ScriptLogText("sub\\Exits.log");
    EXPECT_TRUE(InOrder(exits, {"LUA: beginning", "LUA: param 5\r\n", ">>> Thread forced exit <<<\r\n", "Log Closed"}));
    EXPECT_FALSE(Contains(exits, "after exit"));
    EXPECT_FALSE(Contains(exits, "LUA: ended"));

    ASSERT_TRUE(WaitFor("sub\\Fails.log", "Log Closed"));
    const std::string fails = ScriptLogText("sub\\Fails.log");
    EXPECT_TRUE(InOrder(fails, {"LUA: going\r\n", "*** LUA Error: ", "boom", "LUA: ended"}));
    EXPECT_FALSE(Contains(fails, "after error"));

    ASSERT_TRUE(WaitFor("sub\\Unprotected.log", "Log Closed"));
    EXPECT_TRUE(InOrder(ScriptLogText("sub\\Unprotected.log"), {"LUA: unprotected\r\n", ">>> Thread forced exit <<<"}));

    ASSERT_TRUE(WaitFor("Kovelon.log", "Missing.lua\": not found")) << ClientLog();
    EXPECT_TRUE(AnswersApplications());
}

TEST_F(LuaSystem, BusyAndBlockedScriptsAreKilledAndTheClientGoesOn)
{
    const int port = FreePort(SOCK_STREAM);
    Script("Initial.LUA", "ipc.runlua('sub\\\\Busy') ipc.runlua('sub\\\\Accepts') ipc.runlua('sub\\\\Sleeper')\n"
                          "ipc.sleep(1500)\n"
                          "local t = ipc.elapsedtime()\n"
                          "ipc.runlua('sub\\\\Busy', 2) ipc.runlua('SUB\\\\ACCEPTS', 2) ipc.runlua('sub\\\\Sleeper', 2)\n"
                          "ipc.log('restarts took ' .. (ipc.elapsedtime() - t))\n");
    Script("sub\\Busy.lua", "ipc.log('busy ' .. ipcPARAM) if ipcPARAM == 0 then local n = 0 while true do n = n + 1 end end\n");
    Script("sub\\Accepts.lua", "ipc.log('accepts ' .. ipcPARAM)\n"
                               "if ipcPARAM == 0 then\n"
                               "  local socket = require('socket.core')\n"
                               "  local server = socket.tcp()\n"
                               "  assert(server:bind('127.0.0.1', " + std::to_string(port) + "))\n"
                               "  assert(server:listen())\n"
                               "  ipc.log('listening')\n"
                               "  local c, e = server:accept()\n"
                               "  ipc.log('accept returned ' .. tostring(e))\n"
                               "end\n");
    Script("sub\\Sleeper.lua", "ipc.log('sleeper ' .. ipcPARAM) if ipcPARAM == 0 then ipc.sleep(60000) ipc.log('woke') end\n");
    Start();
    ASSERT_TRUE(WaitFor("sub\\Accepts.log", "LUA: accepts 2")) << ClientLog();
    ASSERT_TRUE(WaitFor("Initial.log", "restarts took"));
    const std::string client = ClientLog();
    for (const char* name : {"Busy.lua", "Accepts.lua", "Sleeper.lua"})
        EXPECT_TRUE(Contains(client, std::string(name) + "\": killed")) << name << "\n" << client;
    // Each kill stays within its bound (about 35 ms, plus a forced end's own wait).
    const std::string initial = ScriptLogText("Initial.log");
    const size_t at = initial.find("restarts took ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoi(initial.substr(at + 14)), 1000) << initial;
    EXPECT_TRUE(WaitFor("sub\\Busy.log", "LUA: busy 2"));
    EXPECT_TRUE(WaitFor("sub\\Sleeper.log", "LUA: sleeper 2"));
    EXPECT_FALSE(Contains(ScriptLogText("sub\\Sleeper.log"), "woke"));
    EXPECT_FALSE(Contains(ScriptLogText("sub\\Accepts.log"), "accept returned"));

    // The blocked accept's port is free again.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    closesocket(s);
    WSACleanup();
    EXPECT_TRUE(AnswersApplications());
}

TEST_F(LuaSystem, The257thStartFails)
{
    std::string initial = "for i = 1, 257 do ipc.runlua('sub\\\\S' .. i) end\n";
    for (int i = 1; i <= 257; ++i)
        Script("sub\\S" + std::to_string(i) + ".lua", "ipc.log('up') ipc.sleep(4000)\n");
    // Initial itself holds a slot while it starts them: 255 of the 257 can run.
    initial += "ipc.log('started')\n";
    Script("Initial.LUA", initial);
    Start();
    ASSERT_TRUE(WaitFor("Initial.log", "Log Closed", 30000));
    EXPECT_TRUE(WaitFor("sub\\S255.log", "LUA: up", 20000));
    Sleep(500);
    EXPECT_FALSE(Contains(ScriptLogText("sub\\S256.log"), "beginning"));
    EXPECT_FALSE(Contains(ScriptLogText("sub\\S257.log"), "beginning"));
    EXPECT_TRUE(Contains(ScriptLogText("sub\\S1.log"), "LUA: up"));
    EXPECT_TRUE(AnswersApplications());
}

// A script stuck in a C call the engine does not know is ended from outside; nothing it held
// stays held: a second round of starts and forced ends works, and the client still answers.
TEST_F(LuaSystem, ForcedEndsLeaveNothingHeld)
{
    Script("Initial.LUA", "for round = 0, 2 do ipc.runlua('sub\\\\Blocked', round) ipc.sleep(400) end\n"
                          "ipc.log('rounds done')\n");
    Script("sub\\Blocked.lua", "local socket = require('socket.core')\n"
                               "ipc.log('blocking ' .. ipcPARAM)\n"
                               "if ipcPARAM < 2 then socket.sleep(60) end\n"
                               "ipc.log('free ' .. ipcPARAM)\n");
    Start();
    ASSERT_TRUE(WaitFor("Initial.log", "rounds done", 20000)) << ClientLog();
    ASSERT_TRUE(WaitFor("sub\\Blocked.log", "LUA: free 2"));
    const std::string client = ClientLog();
    size_t forced = 0;
    for (size_t at = client.find("Blocked.lua\": thread ended forcibly"); at != std::string::npos;
         at = client.find("Blocked.lua\": thread ended forcibly", at + 1))
        ++forced;
    EXPECT_EQ(forced, 2u) << client;
    EXPECT_TRUE(InOrder(ScriptLogText("sub\\Blocked.log"),
                        {"LUA: blocking 0", ">>> Thread killed <<<", "Log Closed", "LUA: blocking 1",
                         ">>> Thread killed <<<", "LUA: blocking 2", "LUA: free 2", "LUA: ended"}));
    EXPECT_FALSE(Contains(ScriptLogText("sub\\Blocked.log"), "free 0"));
    EXPECT_TRUE(AnswersApplications());
}

// The file copy never receives into the program folder tree, where the auto-run scan would find
// what arrives: such a receive folder is refused and nothing listens for copies.
TEST_F(LuaSystem, AReceiveFolderInTheProgramFolderTreeIsRefused)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    std::string above = folder.substr(0, folder.size() - 1);
    above = above.substr(0, above.find_last_of('\\'));
    const std::string cases[] = {folder + "Received", folder + "sub\\Received", folder.substr(0, folder.size() - 1), above};
    for (const std::string& receive : cases) {
        const int port2 = FreePort(SOCK_STREAM);
        DeleteFileA((folder + "Kovelon.log").c_str());
        WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                                              "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\nPort2=" +
                                              std::to_string(port2) + "\r\nReceiveFolder=" + receive + "\r\n");
        Start();
        EXPECT_TRUE(WaitFor("Kovelon.log", "FileCopy: receive folder \"" + receive + "\" refused: ")) << receive << "\n"
                                                                                                   << ClientLog();
        EXPECT_TRUE(Contains(ClientLog(), "; not receiving")) << ClientLog();
        EXPECT_FALSE(ServiceOpen(port2)) << receive;
        EndProgram(kovelon, ClassName(kInstance), 15000);
        if (receive.size() > folder.size()) {
            EXPECT_EQ(GetFileAttributesA(receive.c_str()), INVALID_FILE_ATTRIBUTES) << receive;
        }
    }
    WSACleanup();
}

}  // namespace
