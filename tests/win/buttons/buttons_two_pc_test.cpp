// Joystick buttons to the server PC: Kovehub in the simulator host stand-in on a prefix of its own,
// Kovelon here with scripted joysticks. Prints how long a change takes to reach the host.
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

constexpr UINT kMsgTestJoystick = WM_APP + 0x7F4;  // client/app/README.md

class TwoPcButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        const std::string here = ExeFolder();
        // The run folder is named from the process id and the tick count, so repeated or parallel
        // runs on one PC each get a folder of their own.
        run = here + "kvbt2pc_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));
        ASSERT_TRUE(CopyFileA((here + "Kovelon.exe").c_str(), (run + "Kovelon.exe").c_str(), FALSE));
        // Three distinct ports. ports[0] is both the hub's Port and the client's Port, so the
        // client connects to this hub. ports[1] and ports[2] give each program its own Port2, so
        // the two do not clash on one machine.
        const std::vector<int> ports = FreePorts(3, SOCK_STREAM);
        port = ports[0];
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        // The commands file exists, empty, before the host starts reading it; TearDown later
        // appends "quit" to it.
        std::ofstream(commands, std::ios::binary).close();
        CreateDirectoryA((run + "received").c_str(), nullptr);
        DeleteFileA((ServerPcDocuments() + "Kovehub.ini").c_str());
        std::ofstream hub(run + "Modules\\Kovehub.ini", std::ios::binary);
        hub << "[Config]\r\nPort=" << port << "\r\nPort2=" << ports[1] << "\r\nReceiveFolder=" << run
            << "received\r\n[User]\r\nLog=Errors+\r\n";
        hub.close();
        std::ofstream ini(run + "Kovelon.ini", std::ios::binary);
        // ButtonScanInterval=20 is the scan interval quoted in the timing line this test prints.
        ini << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nPort2=" << ports[2]
            << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nButtonScanInterval=20\r\n[User]\r\nLog=Yes\r\n";
        ini.close();
        // This is set in this process before the client is started, and the client is started from
        // here.
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        // The client is ended first, by its FS98MAIN window, before the host it is connected to.
        EndProgram(client, "FS98MAIN", 15000);
        // The host is only stopped if it was started. It is asked to quit through its commands
        // file. If the hub's port is still open after 30 s, wineserver -k is run to end the host.
        if (hostRunning) {
            AppendLine(commands, "quit");
            // The port is copied so the probe lambda captures a plain value rather than the
            // fixture.
            const int p = port;
            PROCESS_INFORMATION kill{};
            if (!WaitUntil([p] { return !ServiceOpen(p); }, 30000) &&
                StartProgram(ServerPcCommand("/usr/lib/wine/wineserver -k"), run.c_str(), &kill))
                EndProgram(kill, "", 20000);
            EndProgram(host, "", 5000);
        }
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n---- writes ----\n%s\n", SlurpShared(run + "Kovelon.log").c_str(),
                        SlurpShared(writes).c_str());
        // Files are deleted one by one because RemoveDirectoryA only removes empty folders; the
        // list also names files this fixture did not write itself.
        for (const char* f : {"Kovelon.exe", "simhost.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log", "commands.txt",
                              "writes.txt", "Modules\\Kovehub.dll", "Modules\\Kovehub.ini"})
            DeleteFileA((run + f).c_str());
        RemoveDirectoryA((run + "Modules").c_str());
        RemoveDirectoryA((run + "received").c_str());
        RemoveDirectoryA(run.c_str());
        WSACleanup();
    }

    // Counts "BUTTONS client=" records in the host's writes file. Each search resumes one past the
    // last hit, so every record counts once. Text with no record gives 0.
    int ButtonLines() const
    {
        const std::string log = SlurpShared(writes);
        int n = 0;
        for (size_t at = log.find("BUTTONS client="); at != std::string::npos; at = log.find("BUTTONS client=", at + 1))
            ++n;
        return n;
    }

    std::string run, commands, writes;
    int port = 0;
    // This turns true only after the host process has started, so a SetUp or start failure leaves
    // nothing for TearDown to quit.
    bool hostRunning = false;
    PROCESS_INFORMATION host{}, client{};
};

TEST_F(TwoPcButtons, JoystickChangesReachTheHost)
{
    // The simulator host runs under wine64 on the server PC at 30 frames a second (the 33 ms frame
    // in the printout) for at most 250 s. It loads the hub from Modules, takes commands from the
    // commands file and logs what it receives to the writes file.
    const std::string cmd = ServerPcCommand("/usr/lib/wine/wine64 \"" + run + "simhost.exe\" --modules \"" + run +
                                            "Modules\" --commands \"" + commands + "\" --writes \"" + writes +
                                            "\" --fps 30 --seconds 250");
    ASSERT_TRUE(StartProgram(cmd, run.c_str(), &host)) << cmd;
    hostRunning = true;
    // The client is only started once the hub listens, so its first connect finds a server.
    ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never served on port " << port;
    ASSERT_TRUE(StartProgram("\"" + run + "Kovelon.exe\"", run.c_str(), &client));
    // No joystick change is posted before the client's button thread has started, or it could be
    // missed.
    ASSERT_TRUE(WaitUntil([&] { return Contains(SlurpShared(run + "Kovelon.log"), "Button Thread Started"); }, 30000));
    HWND w = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (w = FindWindowA("FS98MAIN", nullptr)) != nullptr; }, 5000));

    // Button 1 of joystick 0, pressed and released: each change is one record of 6 words (the
    // zero word, 16 hat bytes, the button word of joystick 0).
    std::vector<DWORD> times;
    // Even i presses the button (lParam 1) and odd i releases it (0), giving three presses and
    // three releases. The record count is taken before the post, so a record that arrives at once
    // is still counted.
    for (int i = 0; i < 6; ++i) {
        const int before = ButtonLines();
        const DWORD t0 = GetTickCount();
        PostMessageA(w, kMsgTestJoystick, 0xFFFF0000u, i % 2 == 0 ? 1 : 0);
        ASSERT_TRUE(WaitUntil([&] { return ButtonLines() > before; }, 5000)) << "change " << i;
        times.push_back(GetTickCount() - t0);
        // 100 ms between changes is several 20 ms scans, so each change lands in a record of its
        // own.
        Sleep(100);
    }
    EXPECT_TRUE(Contains(SlurpShared(writes), "words=6"));
    // After sorting six times, times[6 / 2] = times[3] is the upper of the two middle values, and
    // back() is the largest.
    std::sort(times.begin(), times.end());
    std::printf("joystick button on the client PC to the host: median %lu ms, max %lu ms "
                "(scan interval 20 ms, host frame 33 ms)\n",
                static_cast<unsigned long>(times[times.size() / 2]), static_cast<unsigned long>(times.back()));
}

}  // namespace
