// Kovelon against the real server: Kovehub in the simulator host stand-in, kvipc as the application, over loopback.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/win/support/win_test_support.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace wintest;

// Runs a whole command line (not only a program of folder) to its end, with its output captured.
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

// One server PC (simhost with Kovehub) and one client (Kovelon) in a scratch folder of the test's own.
class ClientServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        const std::string here = ExeFolder();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        run = here + "cs_" + info->name() + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));
        for (const char* f : {"Kovelon.exe", "kvipc.exe"})
            ASSERT_TRUE(CopyFileA((here + f).c_str(), (run + f).c_str(), FALSE)) << f;
        const std::vector<int> ports = FreePorts(3, SOCK_STREAM);
        port = ports[0];
        serverPort2 = ports[1];
        clientPort2 = ports[2];
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        std::ofstream(commands, std::ios::binary).close();

        CreateDirectoryA((run + "received").c_str(), nullptr);
        // The module moves its settings into the server PC's documents folder and keeps them there:
        // the ones of an earlier test must go for this test's to be read.
        DeleteFileA((ServerPcDocuments() + "Kovehub.ini").c_str());
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << serverPort2 << "\r\nReceiveFolder=" << run
            << "received\r\n[User]\r\nLog=Errors+\r\n";
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        if (client.hProcess) {
            if (WaitForSingleObject(client.hProcess, 0) != WAIT_OBJECT_0) {
                if (HWND w = FindWindowA("FS98MAIN", nullptr))
                    PostMessageA(w, WM_CLOSE, 0, 0);
                if (WaitForSingleObject(client.hProcess, 15000) != WAIT_OBJECT_0) {
                    TerminateProcess(client.hProcess, 99);
                    WaitForSingleObject(client.hProcess, 5000);
                }
            }
            CloseHandle(client.hProcess);
            CloseHandle(client.hThread);
        }
        StopHost();
        for (const char* f : {"Kovelon.exe", "kvipc.exe", "simhost.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                              "commands.txt", "writes.txt", "Modules\\Kovehub.dll", "Modules\\Kovehub.ini"})
            DeleteFileA((run + f).c_str());
        RemoveDirectoryA((run + "Modules").c_str());
        RemoveDirectoryA((run + "received").c_str());
        RemoveDirectoryA(run.c_str());
        WSACleanup();
    }

    void StartClient(const char* protocol)
    {
        std::ofstream ini(run + "Kovelon.ini", std::ios::binary);
        ini << "[Config]\r\nProtocol=" << protocol << "\r\nServerIPAddr=127.0.0.1\r\nPort=" << port
            << "\r\nPort2=" << clientPort2 << "\r\n[User]\r\nLog=Yes\r\n";
        ini.close();
        std::string cmd = "\"" + run + "Kovelon.exe\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, run.c_str(), &si, &client));
        ASSERT_TRUE(WaitUntil([] { return FindWindowA("FS98MAIN", nullptr) != nullptr; }, 20000));
    }

    // The server PC is a prefix of its own (a second FS98MAIN window, the simulator's, must not
    // meet Kovelon's): the host starts there through Wine's loader, as a program of this system.
    // The module opens its service once its start-up timers have run (about 15 s).
    void StartHost()
    {
        const std::string cmd = ServerPcCommand("/usr/lib/wine/wine64 \"" + run + "simhost.exe\" --modules \"" + run +
                                                "Modules\" --commands \"" + commands + "\" --writes \"" + writes +
                                                "\" --fps 30 --seconds 200");
        STARTUPINFOA si{};
        si.cb = sizeof si;
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, run.c_str(), &si, &host))
            << cmd;
        hostRunning = true;
        ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never served on port " << port;
    }

    // Asks the host to quit and waits until its port is closed; ends the server PC's processes
    // when it does not.
    void StopHost()
    {
        if (!hostRunning)
            return;
        hostRunning = false;
        AppendLine(commands, "quit");
        const int p = port;
        const bool gone = WaitUntil([p] { return !ServiceOpen(p); }, 30000);
        if (!gone)
            RunCommand(run, ServerPcCommand("/usr/lib/wine/wineserver -k"), 20000);
        if (host.hProcess) {
            WaitForSingleObject(host.hProcess, 5000);
            CloseHandle(host.hProcess);
            CloseHandle(host.hThread);
        }
        host = PROCESS_INFORMATION{};
    }

    ToolRun Kvipc(const std::string& args) { return RunCommand(run, "\"" + run + "kvipc.exe\" " + args); }

    // Reads until the application sees the value the simulator holds (the first read may come
    // before the client has its connection).
    bool ReadShows(const std::string& args, const std::string& bytes, std::string* last)
    {
        return WaitUntil(
            [&] {
                const ToolRun r = Kvipc(args);
                *last = r.out;
                return r.exitCode == 0 && r.out.find(bytes) != std::string::npos;
            },
            30000);
    }

    bool SimulatorGot(const std::string& line)
    {
        return WaitUntil([&] { return Slurp(writes).find(line) != std::string::npos; }, 45000);
    }

    std::string ClientLog() { return Slurp(run + "Kovelon.log"); }

    std::string run, commands, writes;
    int port = 0, serverPort2 = 0, clientPort2 = 0;
    PROCESS_INFORMATION host{}, client{};
    bool hostRunning = false;
};

TEST_F(ClientServer, TcpWriteWhileServerAbsentArrivesThenReadsAndWritesFlow)
{
    StartClient("TCP");
    // Kovehub is not running yet: the write is kept and must reach the simulator later.
    const ToolRun early = Kvipc("write 5000 1122");
    EXPECT_EQ(early.exitCode, 0u) << early.out;

    StartHost();
    EXPECT_TRUE(SimulatorGot("WRITE 2 5000: 11 22")) << Slurp(writes) << ClientLog();

    AppendLine(commands, "set 4100 A1B2C3");
    std::string last;
    EXPECT_TRUE(ReadShows("read 4100 3", "A1 B2 C3", &last)) << last << ClientLog();
    // Once known, the value is answered from the client's copy and follows the simulator.
    AppendLine(commands, "set 4100 0102");
    EXPECT_TRUE(ReadShows("read 4100 2", "01 02", &last)) << last;

    const ToolRun w = Kvipc("write 3008 CCDD");
    EXPECT_EQ(w.exitCode, 0u) << w.out;
    EXPECT_TRUE(SimulatorGot("WRITE 2 3008: CC DD")) << Slurp(writes);

    const std::string log = ClientLog();
    EXPECT_NE(log.find("Trying TCP/IP addr 127.0.0.1, port " + std::to_string(port) + " ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Connection made okay!"), std::string::npos) << log;
}

TEST_F(ClientServer, UdpReadsAndWritesAfterServerRecognition)
{
    StartHost();
    StartClient("UDP");
    AppendLine(commands, "set 4200 5A6B");
    std::string last;
    EXPECT_TRUE(ReadShows("read 4200 2", "5A 6B", &last)) << last << ClientLog();
    const ToolRun w = Kvipc("write 3010 0708");
    EXPECT_EQ(w.exitCode, 0u) << w.out;
    EXPECT_TRUE(SimulatorGot("WRITE 2 3010: 07 08")) << Slurp(writes);

    const std::string log = ClientLog();
    EXPECT_NE(log.find("UDP connectionless mode set up okay!"), std::string::npos) << log;
    EXPECT_NE(log.find("Connection made: receiving okay!"), std::string::npos) << log;
    // The server owns Port on this PC: the client sends from a free port of its own.
    EXPECT_NE(log.find("is the server's or in use on this PC: using local port"), std::string::npos) << log;

    // Closed as a user would: the network thread and the SendReq thread end, and so does the program.
    PostMessageA(FindWindowA("FS98MAIN", nullptr), WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(client.hProcess, 15000), WAIT_OBJECT_0) << ClientLog();
    DWORD code = 1;
    GetExitCodeProcess(client.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

TEST_F(ClientServer, ReconnectsAfterServerRestartAndKeepsServing)
{
    StartHost();
    StartClient("TCP");
    AppendLine(commands, "set 4300 1357");
    std::string last;
    ASSERT_TRUE(ReadShows("read 4300 2", "13 57", &last)) << last << ClientLog();

    StopHost();
    // The module says it is closing before it goes: the client disconnects and waits 18 s.
    ASSERT_TRUE(WaitUntil([&] { return ClientLog().find("FS closing down (param=ADBC), disconnecting") != std::string::npos; },
                          20000))
        << ClientLog();
    // A write made while the server is away is not lost.
    Kvipc("write 5010 99");
    std::ofstream(commands, std::ios::binary).close();
    DeleteFileA(writes.c_str());
    StartHost();
    EXPECT_TRUE(SimulatorGot("WRITE 1 5010: 99")) << Slurp(writes) << ClientLog();
    AppendLine(commands, "set 4300 2468");
    EXPECT_TRUE(ReadShows("read 4300 2", "24 68", &last)) << last << ClientLog();
}

}  // namespace
