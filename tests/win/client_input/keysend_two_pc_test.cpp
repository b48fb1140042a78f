// Key sends from the server PC: Kovehub in the simulator host stand-in on a prefix of its own,
// Kovelon here, a kvsink window as the program the keys are for.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

class TwoPcKeySends : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        const std::string here = ExeFolder();
        // The tick count is added to the process id so that a reused id still gives a new folder.
        run = here + "kv2pc_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));
        for (const char* f : {"Kovelon.exe", "kvsink.exe"})
            ASSERT_TRUE(CopyFileA((here + f).c_str(), (run + f).c_str(), FALSE)) << f;
        // The client and the hub share ports[0]; ports[1] and ports[2] are the hub's and Kovelon's
        // own Port2, so the two Port2 values never collide.
        const std::vector<int> ports = FreePorts(3, SOCK_STREAM);
        port = ports[0];
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        // The file is created empty so that it exists before the host starts; SendKey only appends
        // to it.
        std::ofstream(commands, std::ios::binary).close();
        CreateDirectoryA((run + "received").c_str(), nullptr);
        DeleteFileA((ServerPcDocuments() + "Kovehub.ini").c_str());
        std::ofstream hub(run + "Modules\\Kovehub.ini", std::ios::binary);
        hub << "[Config]\r\nPort=" << port << "\r\nPort2=" << ports[1] << "\r\nReceiveFolder=" << run
            << "received\r\n[User]\r\nLog=Errors+\r\n";
        hub.close();
        // No ClassInstance is set, so Kovelon's main window class is FS98MAIN, the class TearDown
        // ends it by.
        std::ofstream ini(run + "Kovelon.ini", std::ios::binary);
        ini << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nPort2=" << ports[2]
            << "\r\nAdvertisePort=0\r\nCloserPort=0\r\n[User]\r\nLog=KEYSEND\r\n"
            << "KeySend20=65,0,KvTarget\r\nKeySend21=RUNKEY1\r\nKeySend22=CLOSEKEY1\r\n"
            << "RunKey1=kvsink.exe KvStarted started.log\r\n";
        ini.close();
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        // KvStarted was started by Kovelon, not by this process, so it has no handle here and is
        // closed through its window.
        EndProgram(client, "FS98MAIN", 15000);
        EndProgram(target, "", 3000);
        if (HWND w = FindWindowA("KvStarted", nullptr))
            PostMessageA(w, WM_CLOSE, 0, 0);
        if (hostRunning) {
            // The host is asked to quit through its command file; if the hub's port is still open
            // after 30 s, every Wine process on the server PC is killed.
            AppendLine(commands, "quit");
            const int p = port;
            PROCESS_INFORMATION kill{};
            if (!WaitUntil([p] { return !ServiceOpen(p); }, 30000) &&
                StartProgram(ServerPcCommand("/usr/lib/wine/wineserver -k"), run.c_str(), &kill))
                EndProgram(kill, "", 20000);
            EndProgram(host, "", 5000);
        }
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", SlurpShared(run + "Kovelon.log").c_str());
        for (const char* f : {"Kovelon.exe", "kvsink.exe", "simhost.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                              "commands.txt", "writes.txt", "target.log", "started.log", "Modules\\Kovehub.dll",
                              "Modules\\Kovehub.ini"})
            DeleteFileA((run + f).c_str());
        RemoveDirectoryA((run + "Modules").c_str());
        RemoveDirectoryA((run + "received").c_str());
        RemoveDirectoryA(run.c_str());
        WSACleanup();
    }

    // A program on the server PC puts a key send into the ring (entry first, then the counter).
    void SendKey(uint8_t number)
    {
        char line[96];
        // The entry is written before the counter, so a reader that sees the new counter also
        // finds its entry. With counter 0 and number 20 this appends "set 3310 14" and then "set
        // 330F 01".
        std::snprintf(line, sizeof line, "set %04X %02X\nset 330F %02X", 0x3310 + (counter & 15), number,
                      static_cast<unsigned>((counter + 1) & 0xFF));
        // The counter is a uint8_t, so it wraps from 255 to 0 and matches the (counter + 1) & 0xFF
        // just written.
        ++counter;
        AppendLine(commands, line);
    }

    int KeyLines() const
    {
        const std::string log = SlurpShared(run + "target.log");
        int n = 0;
        // Searching for "\nkey " skips the first line, which is always "start cmd=", so every key
        // line is counted.
        for (size_t at = log.find("\nkey "); at != std::string::npos; at = log.find("\nkey ", at + 1))
            ++n;
        return n;
    }

    std::string run, commands, writes;
    int port = 0;
    uint8_t counter = 0;
    bool hostRunning = false;
    PROCESS_INFORMATION host{}, client{}, target{};
};

TEST_F(TwoPcKeySends, KeyPressesAndRunCloseArriveFromTheServerPc)
{
    const std::string cmd = ServerPcCommand("/usr/lib/wine/wine64 \"" + run + "simhost.exe\" --modules \"" + run +
                                            "Modules\" --commands \"" + commands + "\" --writes \"" + writes +
                                            "\" --fps 30 --seconds 250");
    ASSERT_TRUE(StartProgram(cmd, run.c_str(), &host)) << cmd;
    // Set only once the host is running, so that TearDown sends "quit" only to a host that was
    // started.
    hostRunning = true;
    ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never served on port " << port;
    ASSERT_TRUE(StartProgram("\"" + run + "kvsink.exe\" KvTarget target.log", run.c_str(), &target));
    ASSERT_TRUE(StartProgram("\"" + run + "Kovelon.exe\"", run.c_str(), &client));
    ASSERT_TRUE(WaitUntil([&] { return Contains(SlurpShared(run + "Kovelon.log"), "Connection made okay!"); }, 30000));

    // Entries made before Kovelon first looked at the ring are not replayed: send until one lands.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Each try sends another entry and waits 2 s for it. Earlier tries that land late can
            // add extra key lines, so the timings below count from the number of lines at the
            // start of each round.
            SendKey(20);
            return WaitUntil([&] { return KeyLines() > 0; }, 2000);
        },
        30000))
        << SlurpShared(run + "target.log");

    // Time from the server-side write to the key press in the client's window.
    std::vector<DWORD> times;
    for (int i = 0; i < 5; ++i) {
        const int before = KeyLines();
        const DWORD t0 = GetTickCount();
        SendKey(20);
        ASSERT_TRUE(WaitUntil([&] { return KeyLines() > before; }, 5000)) << "key send " << i;
        times.push_back(GetTickCount() - t0);
        // The pause keeps each send apart from the next, so that one key press is not counted
        // against the following round.
        Sleep(200);
    }
    // With five samples, the median is times[2].
    std::sort(times.begin(), times.end());
    std::printf("key send from the server PC to a key press: median %lu ms, max %lu ms (goal 100 ms)\n",
                static_cast<unsigned long>(times[times.size() / 2]), static_cast<unsigned long>(times.back()));

    SendKey(21);
    ASSERT_TRUE(WaitUntil([] { return FindWindowA("KvStarted", nullptr) != nullptr; }, 10000)) << "RUN started nothing";
    SendKey(22);
    EXPECT_TRUE(WaitUntil([&] { return Contains(SlurpShared(run + "started.log"), "close"); }, 10000)) << "CLOSE";
    EXPECT_TRUE(WaitUntil([] { return FindWindowA("KvStarted", nullptr) == nullptr; }, 5000));
}

}  // namespace
