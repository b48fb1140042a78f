// Kovehub loaded by the simulator host stand-in, served to test clients over loopback TCP and UDP.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"
#include "wire/rle.h"
#include "wire/walk.h"

#include "tests/win/server/hub_test_support.h"

namespace {

using namespace hubtest;

struct ClientNames {
    int numberOf = 0;
    int firstEmpty = 0;
};

ClientNames LookUpClientNames(const std::string& ini, const std::string& name)
{
    ClientNames r;
    for (int n = 1; n <= 32; ++n) {
        char value[64] = {};
        GetPrivateProfileStringA("ClientNames", std::to_string(n).c_str(), "", value, sizeof value, ini.c_str());
        if (value[0] == 0 && r.firstEmpty == 0) r.firstEmpty = n;
        if (value[0] != 0 && _stricmp(value, name.c_str()) == 0 && r.numberOf == 0) r.numberOf = n;
    }
    return r;
}

class HubSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        run = ExeFolder() + "hubrun_" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));

        // Ports nobody uses now: the ones loopback hands out for port 0, both held until
        // both are known so that they differ.
        const std::vector<int> freePorts = FreePorts(2, SOCK_STREAM);
        port = freePorts[0];
        port2 = freePorts[1];

        // The module keeps its settings and log in the documents folder, moving them there
        // from beside itself when none exist there yet.
        settingsFolder = HubSettingsFolder();
        DeleteFileA((settingsFolder + "Kovehub.ini").c_str());
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        received = run + "received";
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << port2 << "\r\nReceiveFolder=" << received
            << "\r\nUseTCPIP=Yes\r\nMaxClientsPerAddress=256\r\n"
            // The clients here stay for seconds only; their names are to be kept all the same.
            << "KeepClientNamesAfter=0\r\n[User]\r\nLog=Debug\r\n";
        ini.close();

        commands = run + "commands.txt";
        writes = run + "writes.txt";
        StartHost();

        // A client that connects and then says nothing: the idle sweep must remove it.
        idle = new TestClient();
        ASSERT_TRUE(idle->Connect(port, false));
        idleSince = GetTickCount();
    }

    // Starts the simulator host with the module and waits until the service takes
    // connections. The commands file starts empty.
    static void StartHost()
    {
        ASSERT_TRUE(StartHostProgram(run, commands, writes, 240, &host));

        // The service opens once the module's start-up timers have run (about 15 s).
        ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never started serving on port " << port;
    }

    // Asks the host to quit and waits for it; true when it ended by itself with code 0.
    static bool StopHost()
    {
        if (!host.hProcess) return true;
        AppendLine(commands, "quit");
        if (WaitForSingleObject(host.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(host.hProcess, 99);
        GetExitCodeProcess(host.hProcess, &hostExit);
        CloseHandle(host.hProcess);
        CloseHandle(host.hThread);
        host = PROCESS_INFORMATION{};
        return hostExit == 0;
    }

    static void TearDownTestSuite()
    {
        delete idle;
        idle = nullptr;
        EXPECT_TRUE(StopHost()) << "host exit code " << hostExit;
        for (const char* f : {"Kovehub.ini", "Kovehub.log", "Kovehub0.log"}) DeleteFileA((settingsFolder + f).c_str());
        RemoveDirectoryA(settingsFolder.c_str());
        for (const char* f : {"Modules\\Kovehub.dll", "Modules\\Kovehub.ini", "simhost.exe", "commands.txt", "writes.txt",
                              "tocopy.txt", "received\\copied.txt"})
            DeleteFileA((run + f).c_str());
        RemoveDirectoryA(received.c_str());
        RemoveDirectoryA((run + "Modules").c_str());
        RemoveDirectoryA(run.c_str());
        WSACleanup();
    }

    static std::string Log() { return Slurp(settingsFolder + "Kovehub.log"); }
    static void Set(uint32_t offset, const std::string& hex)
    {
        char line[64];
        std::snprintf(line, sizeof line, "set %X ", offset);
        AppendLine(commands, line + hex);
        Sleep(100);  // a few frames for the host to take it
    }

    static std::string run, settingsFolder, commands, writes, received;
    static int port, port2;
    static PROCESS_INFORMATION host;
    static DWORD hostExit;
    static TestClient* idle;
    static DWORD idleSince;
};

std::string HubSystem::run, HubSystem::settingsFolder, HubSystem::commands, HubSystem::writes, HubSystem::received;
int HubSystem::port = 0, HubSystem::port2 = 0;
PROCESS_INFORMATION HubSystem::host{};
DWORD HubSystem::hostExit = 0;
TestClient* HubSystem::idle = nullptr;
DWORD HubSystem::idleSince = 0;

TEST_F(HubSystem, TcpClientIdentifiesReadsAndReceivesTheValue)
{
    Set(0x4000, "11 22 33 44");
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(Identification("TCPPC"));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4000, 4, 0); }));
    ASSERT_TRUE(c.WaitForBytes(0x4000, {0x11, 0x22, 0x33, 0x44}, 5000));
    EXPECT_FALSE(c.badBlock);
    EXPECT_TRUE(c.sawCompact);  // the identification's 0x7001 reads announced compact headers
    for (size_t i = 0; i < c.sequence.size(); ++i) EXPECT_EQ(c.sequence[i], i);

    Set(0x4002, "99");
    ASSERT_TRUE(c.WaitForBytes(0x4000, {0x11, 0x22, 0x99, 0x44}, 5000));

    // The log is written out at most once a second.
    EXPECT_TRUE(WaitUntil([] { return Log().find("Connected to computer \"TCPPC\" running Kovelon version 7.159") !=
                                      std::string::npos; },
                          3000));
    char name[64] = {};
    GetPrivateProfileStringA("ClientNames", "1", "", name, sizeof name, (settingsFolder + "Kovehub.ini").c_str());
    EXPECT_STREQ(name, "TCPPC");
}

TEST_F(HubSystem, WriteReachesTheSimulatorAndOtherClientsButNotItsWriter)
{
    Set(0x4100, "00 00 00 00");
    TestClient a, b;
    ASSERT_TRUE(a.Connect(port, false));
    ASSERT_TRUE(b.Connect(port, false));
    a.Send(Identification("WRITER"));
    b.Send(Identification("READER"));
    const Bytes read = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4100, 4, 0); });
    a.Send(read);
    b.Send(read);
    ASSERT_TRUE(WaitUntil([&] {
        a.Pump(20);
        b.Pump(20);
        return a.RecordsFor(0x4100) > 0 && b.RecordsFor(0x4100) > 0;
    }, 5000));
    const size_t before = a.RecordsFor(0x4100);

    const uint8_t data[] = {0xA1, 0xB2, 0xC3, 0xD4};
    a.Send(MakeBlock([&](wire::BlockWriter& w) { w.AppendWrite(0x4100, data, 4); }));
    ASSERT_TRUE(b.WaitForBytes(0x4100, {0xA1, 0xB2, 0xC3, 0xD4}, 5000));
    a.Pump(500);
    EXPECT_EQ(a.RecordsFor(0x4100), before);
    EXPECT_TRUE(WaitUntil([] { return Slurp(writes).find("WRITE 4 4100: A1 B2 C3 D4") != std::string::npos; }, 3000));
}

TEST_F(HubSystem, UdpClientIsServedFromItsAddress)
{
    Set(0x4200, "55 66 77 88");
    TestClient u;
    ASSERT_TRUE(u.Connect(port, true));
    u.Send(Identification("UDPPC", 0x04));
    u.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4200, 4, 0); }));
    ASSERT_TRUE(u.WaitForBytes(0x4200, {0x55, 0x66, 0x77, 0x88}, 5000));
    EXPECT_FALSE(u.badBlock);
    EXPECT_NE(Log().find("Connected to computer \"UDPPC\" running Kovelon version 7.159"), std::string::npos);
    EXPECT_NE(Log().find("Client capabilities: 04 (GPSout=Y)"), std::string::npos);
}

TEST_F(HubSystem, EncodingAndCompactHeadersOnlyAfterTheAnnouncingReads)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4600, 64, 0); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x4600) > 0; }, 5000));
    EXPECT_FALSE(c.sawEncoded);
    EXPECT_FALSE(c.sawCompact);

    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactReadEncoding, 0x4700, 64); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x4700) > 0; }, 5000));
    EXPECT_TRUE(c.sawEncoded);
    EXPECT_FALSE(c.sawCompact);

    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactReadHeaders, 0x4800, 64); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x4800) > 0; }, 5000));
    EXPECT_TRUE(c.sawCompact);
    EXPECT_FALSE(c.badBlock);
}

TEST_F(HubSystem, PartialBlockNotCompletedWithin500MsIsDropped)
{
    Set(0x4900, "31 32 33 34");
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    const Bytes late = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4900, 4, 0); });
    c.Send(Bytes(late.begin(), late.begin() + 10));
    Sleep(800);
    c.Send(Bytes(late.begin() + 10, late.end()));
    c.Pump(1000);
    EXPECT_EQ(c.RecordsFor(0x4900), 0u);

    // The tail that came late is dropped in its turn; a whole block after that is served.
    Sleep(800);
    const Bytes whole = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4900, 4, 0); });
    c.Send(Bytes(whole.begin(), whole.begin() + 10));
    Sleep(100);
    c.Send(Bytes(whole.begin() + 10, whole.end()));
    EXPECT_TRUE(c.WaitForBytes(0x4900, {0x31, 0x32, 0x33, 0x34}, 5000));
}

TEST_F(HubSystem, SumFailureIsLoggedAndTheClientIsStillServed)
{
    Set(0x4300, "01 02 03 04");
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(Identification("SUMPC"));
    Bytes bad = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4400, 4, 0); });
    bad[8] ^= 0x5A;
    c.Send(bad);
    Sleep(200);
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4300, 4, 0); }));
    ASSERT_TRUE(c.WaitForBytes(0x4300, {1, 2, 3, 4}, 5000));
    EXPECT_EQ(c.RecordsFor(0x4400), 0u);
    EXPECT_NE(Log().find("Sumcheck or length fails on received socket"), std::string::npos);
}

TEST_F(HubSystem, ObsoleteKeysAreRemovedFromTheSettings)
{
    const std::string ini = Slurp(settingsFolder + "Kovehub.ini");
    EXPECT_EQ(ini.find("UseTCPIP"), std::string::npos);
    EXPECT_NE(ini.find("Port=" + std::to_string(port)), std::string::npos);
    EXPECT_NE(ini.find("MaximumBlock=4096"), std::string::npos);
}

TEST_F(HubSystem, ConnectionBeyondTheTableIsRefusedAloneAndServiceGoesOn)
{
    // Earlier tests may still hold slots (a UDP sender keeps its slot until the idle sweep),
    // so 257 connections are sure to overflow the table; which ones get refused depends on
    // how many slots were free.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 257; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->Connect(port, false)) << i;
    }
    ASSERT_TRUE(WaitUntil([] { return Log().find("No room for incoming connection -- table is full!") != std::string::npos; },
                          20000));
    Sleep(500);
    auto closedByServer = [](TestClient& c) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(c.s, &set);
        timeval tv{0, 0};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
        char b;
        return recv(c.s, &b, 1, 0) <= 0;
    };
    std::vector<TestClient*> open;
    size_t refused = 0;
    for (auto& c : clients) {
        if (closedByServer(*c)) ++refused;
        else open.push_back(c.get());
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 8u);
    EXPECT_EQ(Log().find("Re-establishing service"), std::string::npos);

    Set(0x4500, "0A 0B 0C 0D");
    ASSERT_GE(open.size(), 2u);
    for (TestClient* c : {open.front(), open.back()}) {
        c->Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4500, 4, 0); }));
        EXPECT_TRUE(c->WaitForBytes(0x4500, {0x0A, 0x0B, 0x0C, 0x0D}, 5000));
    }
}

TEST_F(HubSystem, ExtraDataFromCordixReachesOnlyClientsThatTakeItsType)
{
    TestClient gps, plain;
    ASSERT_TRUE(gps.Connect(port, false));
    ASSERT_TRUE(plain.Connect(port, false));
    gps.Send(Identification("GPSPC", wire::kCapabilityGpsOut));
    plain.Send(Identification("PLAINPC", 0));
    ASSERT_TRUE(WaitUntil([&] {
        gps.Pump(20);
        plain.Pump(20);
        return gps.RecordsFor(0x330F) > 0 && plain.RecordsFor(0x330F) > 0;
    }, 5000));

    AppendLine(commands, "extra 1 24 47 50 52 4D 43");  // GPS output, extra type 1: "$GPRMC"
    ASSERT_TRUE(WaitUntil([&] { gps.Pump(20); return !gps.extras.empty(); }, 5000));
    EXPECT_EQ(gps.extras[0].first, wire::kExtraTypeGps);
    EXPECT_EQ(gps.extras[0].second, (Bytes{'$', 'G', 'P', 'R', 'M', 'C'}));
    plain.Pump(500);
    EXPECT_TRUE(plain.extras.empty());
    EXPECT_FALSE(gps.badBlock);
    EXPECT_NE(Slurp(writes).find("EXTRA 1 6 -> "), std::string::npos);
}

TEST_F(HubSystem, FileCopyStartedThroughLinkageReachesTheReceiverAndReportsDone)
{
    const std::string local = run + "tocopy.txt";
    const std::string content = "copied by the hub's file copy service\r\n";
    WriteText(local, content);
    AppendLine(commands, "copy " + local + "|\\\\127.0.0.1\\copied.txt");
    int job = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string w = Slurp(writes);
        const size_t at = w.find("COPYJOB ");
        if (at != std::string::npos) job = std::atoi(w.c_str() + at + 8);
        return at != std::string::npos;
    }, 5000));
    ASSERT_GE(job, 1);
    ASSERT_LE(job, 255);

    const std::string done = "COPYSTATUS " + std::to_string(job) + " 0 (4)";
    EXPECT_TRUE(WaitUntil([&] {
        AppendLine(commands, "copystatus " + std::to_string(job));
        Sleep(200);
        return Slurp(writes).find(done) != std::string::npos;
    }, 15000)) << Slurp(writes);
    EXPECT_EQ(Slurp(received + "\\copied.txt"), content);
}

TEST_F(HubSystem, FaultWhileAssemblingIsReportedAndTheServiceGoesOn)
{
    // Cordix hands out memory that cannot be read for one range: reading it faults inside
    // the assembly, which the error trap reports; the range is then sent as "no data".
    AppendLine(commands, "fault 5100");
    Sleep(100);
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x5100, 4, 0); }));
    EXPECT_TRUE(WaitUntil([] { return Log().find("assembling client data, ul=") != std::string::npos; }, 5000));
    const std::string log = Log();
    EXPECT_NE(log.find("***ERROR C0000005 at "), std::string::npos);
    EXPECT_NE(log.find("***      Access violation trying to read address "), std::string::npos);
    EXPECT_NE(log.find("***      Block addr 40005100, extaddr 00005100, size 4"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x5100) > 0; }, 5000));
    AppendLine(commands, "nofault");

    Set(0x5200, "5A 5B 5C 5D");
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x5200, 4, 0); }));
    EXPECT_TRUE(c.WaitForBytes(0x5200, {0x5A, 0x5B, 0x5C, 0x5D}, 5000));
    EXPECT_FALSE(c.badBlock);
}

TEST_F(HubSystem, IdleClientIsRemoved)
{
    // The sweep runs every 20 s and removes a client that sent nothing since the sweep before,
    // so the silent client goes between 20 and 40 s after it spoke.
    ASSERT_NE(idle, nullptr);
    const DWORD limit = 45000;
    const DWORD spent = GetTickCount() - idleSince;
    ASSERT_TRUE(WaitUntil([] { return ClosedByServer(*idle); }, spent < limit ? limit - spent : 0))
        << "still connected after " << (GetTickCount() - idleSince) << " ms";
    EXPECT_GE(GetTickCount() - idleSince, 19500u);
    EXPECT_TRUE(WaitUntil([] { return Log().find("Client socket unused for too long: removing") != std::string::npos; },
                          3000));
}

// Ends the host (the test after it starts a second run). A client still connected hears that
// the server is closing before its socket goes.
TEST_F(HubSystem, ClosingTellsConnectedClients)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(Identification("LASTPC"));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4000, 4, 0); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x4000) > 0; }, 5000));
    AppendLine(commands, "quit");
    ASSERT_TRUE(WaitUntil([&] {
        c.Pump(20);
        return wire::LoadU16(&c.mirror[0x3320]) == wire::kEventServerClosing;
    }, 20000));
    EXPECT_EQ(wire::LoadU16(&c.mirror[0x330C]), wire::kStateModuleClosing);
    EXPECT_FALSE(c.badBlock);
    ASSERT_EQ(WaitForSingleObject(host.hProcess, 20000), WAIT_OBJECT_0);
    // Six blocks of the close broadcast. (0x3320 also comes as data: the identification's
    // status read covers it; 0x330C only comes in broadcasts.)
    c.Pump(200);
    EXPECT_EQ(c.WordsAt(0x330C), std::vector<uint16_t>(6, wire::kStateModuleClosing));
    EXPECT_NE(Log().find("Close signalled to clients"), std::string::npos);
    EXPECT_NE(Log().find("********* Log file closed *********"), std::string::npos);
}

// After the host above has closed: a second run of the host keeps the numbers the first run
// gave (names compared without regard to case) and gives a new name the first free one.
// The numbers show in Cordix's client-button call, which the host logs.
TEST_F(HubSystem, ClientNumbersAreKeptAcrossHostRuns)
{
    ASSERT_TRUE(StopHost());
    const std::string ini = settingsFolder + "Kovehub.ini";
    const ClientNames before = LookUpClientNames(ini, "TCPPC");
    ASSERT_GT(before.numberOf, 0) << "the first run gave TCPPC no number";
    ASSERT_GT(before.firstEmpty, 0);
    ASSERT_EQ(LookUpClientNames(ini, "FRESHPC").numberOf, 0);

    StartHost();
    TestClient known, fresh;
    ASSERT_TRUE(known.Connect(port, false));
    ASSERT_TRUE(fresh.Connect(port, false));
    known.Send(Identification("tcppc"));
    fresh.Send(Identification("FRESHPC"));
    const uint8_t buttons[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const Bytes press = MakeBlock([&](wire::BlockWriter& w) { w.AppendWrite(wire::kOffsetButtons, buttons, 8); });
    known.Send(press);
    fresh.Send(press);

    auto logged = [](int number) {
        return Slurp(writes).find("BUTTONS client=" + std::to_string(number) + " words=2") != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil([&] { return logged(before.numberOf); }, 5000)) << Slurp(writes);
    EXPECT_TRUE(WaitUntil([&] { return logged(before.firstEmpty); }, 5000)) << Slurp(writes);
    const ClientNames after = LookUpClientNames(ini, "FRESHPC");
    EXPECT_EQ(after.numberOf, before.firstEmpty);
    EXPECT_EQ(LookUpClientNames(ini, "TCPPC").numberOf, before.numberOf);
}

}  // namespace
