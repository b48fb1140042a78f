// Kovehub's service starts under the simulator host stand-in: quiet restarts for lack of use,
// and a service that failed to start is not tried again every second.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/win/server/hub_test_support.h"

namespace {

using namespace hubtest;

// Counts every match of what in text, overlapping ones too, because each search restarts one
// character past the last hit; for example, "aa" in "aaaa" gives 3.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HubRestarts : public ::testing::Test {
protected:
    // Runs once for the suite: Winsock 2.2 is started for the sockets the tests open, and
    // KOVENET_NO_BOXES is set before any host is started.
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        SetEnvironmentVariableA("KOVENET_NO_BOXES", "1");
    }
    static void TearDownTestSuite()
    {
        // A null value removes the variable from this process's environment again.
        SetEnvironmentVariableA("KOVENET_NO_BOXES", nullptr);
        WSACleanup();
    }

    void SetUp() override
    {
        // The process id in the folder name keeps concurrent test runs from sharing a host folder.
        run = ExeFolder() + "hubrestart_" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));
        const std::vector<int> ports = FreePorts(2, SOCK_STREAM);
        port = ports[0];
        port2 = ports[1];
        settingsFolder = HubSettingsFolder();
        // Old hub files are removed first so that Log() and Count see only this test's lines.
        RemoveHubFiles(settingsFolder);
        commands = run + "commands.txt";
    }

    void TearDown() override
    {
        QuitHost(commands, host);
        RemoveHubFiles(settingsFolder);
        RemoveDirectoryA(settingsFolder.c_str());
        for (const char* f : {"commands.txt", "writes.txt", "Modules\\Kovehub.ini"}) DeleteFileA((run + f).c_str());
    }

    // The config text is appended after the fixed [Config] lines, so each entry in it must end in
    // "\r\n" like them.
    bool StartHub(const std::string& config)
    {
        // Binary mode writes the "\r\n" endings as they are, without text-mode translation.
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << port2 << "\r\nReceiveFolder=" << run
            << "received\r\nAdvertiseService=No\r\n"
            << config;
        // Closing flushes the whole file before the host can read it.
        ini.close();
        return StartHostProgram(run, commands, run + "writes.txt", 120, &host);
    }

    std::string Log() const { return Slurp(settingsFolder + "Kovehub.log"); }
    // Rereads the whole log on each poll until text appears or timeoutMs passes.
    bool Logged(const std::string& text, DWORD timeoutMs) const
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
    }

    std::string run, settingsFolder, commands;
    int port = 0, port2 = 0;
    PROCESS_INFORMATION host{};
};

TEST_F(HubRestarts, RestartsForLackOfUseAreQuiet)
{
    ASSERT_TRUE(StartHub("RestartTime=1\r\n"));
    ASSERT_TRUE(WaitForService(port, 60000));
    ASSERT_TRUE(Logged("Restarting service due to total lack of use", 15000)) << Log();
    // The six seconds leave room for further restarts; exactly one of each line shows none was
    // logged again.
    Sleep(6000);  // restarts follow every second or two
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Restarting service due to total lack of use"), 1u) << log;
    EXPECT_EQ(Count(log, "Initialising TCP/IP server"), 1u) << log;
    EXPECT_EQ(Count(log, "Initialising UDP/IP server"), 1u) << log;

    // Serving as before.
    AppendLine(commands, "set 4D00 0D");
    TestClient c;
    // A failed connect's socket is closed and reset, and the comma expression yields false, so
    // WaitUntil keeps retrying.
    ASSERT_TRUE(WaitUntil([&] { return c.Connect(port, false) || (closesocket(c.s), c.s = INVALID_SOCKET, false); }, 5000));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4D00, 1, 0); }));
    EXPECT_TRUE(c.WaitForBytes(0x4D00, {0x0D}, 5000));
}

TEST_F(HubRestarts, AServiceThatFailedToStartIsNotRetriedEverySecond)
{
    // Another program holds the port, for TCP and for UDP.
    SOCKET tcp = socket(AF_INET, SOCK_STREAM, 0), udp = socket(AF_INET, SOCK_DGRAM, 0);
    // Binding the hub's port for both TCP and UDP beforehand makes both of the hub's binds fail.
    sockaddr_in at = Loopback(port);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    ASSERT_TRUE(StartHub(""));
    EXPECT_TRUE(Logged("Failed to start UDP/IP Server", 60000)) << Log();
    // The five-second wait spans several seconds of possible retries; one failure per service and
    // two bind errors show there were none.
    Sleep(5000);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Failed to start TCP/IP Server"), 1u) << log;
    EXPECT_EQ(Count(log, "Failed to start UDP/IP Server"), 1u) << log;
    EXPECT_EQ(Count(log, "Server bind() failed"), 2u) << log;
    closesocket(tcp);
    closesocket(udp);
}

}  // namespace
