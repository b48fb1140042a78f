// Kovehub against peers that are slow, reset, trickle bytes or forge datagrams: an honest client
// beside them keeps receiving whole blocks and its changes, and the service never restarts.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/win/server/hub_test_support.h"

namespace {

using namespace hubtest;

// The churned area: the host changes a fifth of it every frame, so a client reading it is sent
// far more than a socket buffer holds while it does not read.
constexpr uint32_t kChurn = 0x5000;
constexpr uint32_t kChurnSize = 8192;

SOCKET StreamFrom(const char* localAddress, int port, int receiveBuffer = 0)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return s;
    if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    sockaddr_in local = Loopback(0);
    inet_pton(AF_INET, localAddress, &local.sin_addr);
    sockaddr_in server = Loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET DatagramFrom(const char* localAddress)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = Loopback(0);
    inet_pton(AF_INET, localAddress, &local.sin_addr);
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void SendTo(SOCKET s, int port, const Bytes& b)
{
    sockaddr_in server = Loopback(port);
    sendto(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
           reinterpret_cast<sockaddr*>(&server), sizeof server);
}

// Bytes waiting on a datagram socket within waitMs.
size_t DrainBytes(SOCKET s, DWORD waitMs)
{
    size_t total = 0;
    const DWORD start = GetTickCount();
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        const DWORD spent = GetTickCount() - start;
        if (spent >= waitMs) return total;
        timeval tv{0, static_cast<long>(waitMs - spent) * 1000};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) return total;
        char buf[65536];
        const int n = recv(s, buf, sizeof buf, 0);
        if (n > 0) total += static_cast<size_t>(n);
    }
}

std::string Pattern(uint8_t seed, size_t n)
{
    std::string hex;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned>((seed + i * 7) & 0xFF));
        hex += b;
    }
    return hex;
}

Bytes PatternBytes(uint8_t seed, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((seed + i * 7) & 0xFF);
    return out;
}

class HubHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        run = ExeFolder() + "hubhostile_" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));
        const std::vector<int> freePorts = FreePorts(2, SOCK_STREAM);
        port = freePorts[0];
        settingsFolder = HubSettingsFolder();
        DeleteFileA((settingsFolder + "Kovehub.ini").c_str());
        DeleteFileA((settingsFolder + "Kovehub.log").c_str());
        WriteText(run + "Modules\\Kovehub.ini", "[Config]\r\nPort=" + std::to_string(port) +
                                                    "\r\nPort2=" + std::to_string(freePorts[1]) +
                                                    "\r\nAdvertiseService=No\r\n[User]\r\nLog=Errors+\r\n");
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        WriteText(commands, "");
        char churn[64];
        std::snprintf(churn, sizeof churn, "%X:%u:20", kChurn, kChurnSize);
        const std::string cmd = "\"" + run + "simhost.exe\" --modules \"" + run + "Modules\" --commands \"" + commands +
                                "\" --writes \"" + writes + "\" --fps 60 --seconds 240 --churn " + churn;
        ASSERT_TRUE(StartProgram(cmd, run.c_str(), &host));
        ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never started serving on port " << port;
    }

    static void TearDownTestSuite()
    {
        QuitHost(commands, host);
        RemoveHubFiles(settingsFolder);
        for (const char* f : {"Modules\\Kovehub.dll", "Modules\\Kovehub.ini", "simhost.exe", "commands.txt", "writes.txt"})
            DeleteFileA((run + f).c_str());
        RemoveDirectoryA((run + "Modules").c_str());
        RemoveDirectoryA(run.c_str());
        WSACleanup();
    }

    static std::string Log() { return Slurp(settingsFolder + "Kovehub.log"); }
    static void Set(uint32_t offset, const std::string& hex)
    {
        char line[32];
        std::snprintf(line, sizeof line, "set %X ", offset);
        AppendLine(commands, line + hex);
        Sleep(100);
    }

    // An honest client on a host of its own (127.0.0.2) reading offset for n bytes.
    static std::unique_ptr<TestClient> Honest(const char* name, uint32_t offset, size_t n)
    {
        auto c = std::make_unique<TestClient>();
        c->s = StreamFrom("127.0.0.2", port);
        if (c->s == INVALID_SOCKET) return nullptr;
        c->Send(Identification(name));
        c->Send(MakeBlock([&](wire::BlockWriter& w) { w.AppendReadRequest(offset, static_cast<uint16_t>(n), 0); }));
        return c;
    }

    // Values written one after another each reach c within a few seconds.
    static void ExpectServed(TestClient& c, uint32_t offset, int rounds, void (*between)(int) = nullptr)
    {
        for (int i = 0; i < rounds; ++i) {
            const uint8_t seed = static_cast<uint8_t>(0x40 + i * 3);
            Set(offset, Pattern(seed, 8));
            if (between) between(i);
            if (!c.WaitForBytes(offset, PatternBytes(seed, 8), 3000)) {
                const std::string log = Log();
                ADD_FAILURE() << "round " << i << " not received; the log ends:\n"
                              << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
                return;
            }
        }
        EXPECT_FALSE(c.badBlock);
    }

    static std::string run, settingsFolder, commands, writes;
    static int port;
    static PROCESS_INFORMATION host;
};

std::string HubHostile::run, HubHostile::settingsFolder, HubHostile::commands, HubHostile::writes;
int HubHostile::port = 0;
PROCESS_INFORMATION HubHostile::host{};

TEST_F(HubHostile, ASlowReaderGetsOnlyWholeBlocksAndEndsWithTheSimulatorsValues)
{
    // A small receive buffer: the server's sends soon stop part-way through a block.
    TestClient c;
    c.s = StreamFrom("127.0.0.1", port, 2048);
    ASSERT_NE(c.s, INVALID_SOCKET);
    Set(0x4000, Pattern(1, 200));
    c.Send(Identification("SLOWPC"));
    c.Send(MakeBlock([](wire::BlockWriter& w) {
        w.AppendReadRequest(0x4000, 200, 0);
        w.AppendReadRequest(kChurn, 4000, 0);
        w.AppendReadRequest(kChurn + 4000, 4000, 0);
    }));
    ASSERT_TRUE(c.WaitForBytes(0x4000, PatternBytes(1, 200), 5000));

    // Not reading for a while, with the churned area changing all the time and the stable one
    // once: the socket fills up.
    Sleep(1500);
    Set(0x4000, Pattern(2, 200));
    Sleep(1500);
    ASSERT_TRUE(c.WaitForBytes(0x4000, PatternBytes(2, 200), 10000));
    Set(0x4000, Pattern(3, 200));
    ASSERT_TRUE(c.WaitForBytes(0x4000, PatternBytes(3, 200), 5000));
    EXPECT_FALSE(c.badBlock) << "a block failed its sum: the stream was torn";
    ASSERT_GT(c.sequence.size(), 10u);
    for (size_t i = 1; i < c.sequence.size(); ++i) ASSERT_EQ(c.sequence[i], c.sequence[i - 1] + 1) << i;
    EXPECT_EQ(Log().find("Re-establishing service"), std::string::npos);
}

TEST_F(HubHostile, PeersThatResetBeforeTheyAreAcceptedDisconnectNobody)
{
    auto honest = Honest("RESETWATCH", 0x4100, 8);
    ASSERT_TRUE(honest);
    ExpectServed(*honest, 0x4100, 1);
    for (int i = 0; i < 50; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server = Loopback(port);
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server);
        linger reset{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
        closesocket(s);
    }
    ExpectServed(*honest, 0x4100, 3);
    EXPECT_FALSE(ClosedByServer(*honest));
    EXPECT_EQ(Log().find("Re-establishing service"), std::string::npos);
}

TEST_F(HubHostile, TrickledPartialBlocksNeverStopAnotherClientsData)
{
    auto honest = Honest("TRICKLEWATCH", 0x4200, 8);
    ASSERT_TRUE(honest);
    ExpectServed(*honest, 0x4200, 1);
    // Sixteen connections from four addresses, each holding an unfinished block and adding a
    // byte now and then.
    std::vector<SOCKET> trickle;
    for (int i = 0; i < 16; ++i) {
        const std::string from = "127.0.0." + std::to_string(20 + i / 4);
        const SOCKET s = StreamFrom(from.c_str(), port);
        ASSERT_NE(s, INVALID_SOCKET) << from;
        const uint8_t start[] = {0x40, 0x00, 0x00};  // a 64-byte block that never completes
        send(s, reinterpret_cast<const char*>(start), sizeof start, 0);
        trickle.push_back(s);
    }
    static std::vector<SOCKET>* attackers;
    attackers = &trickle;
    ExpectServed(*honest, 0x4200, 6, [](int) {
        for (SOCKET s : *attackers) send(s, "\x01", 1, 0);
    });
    for (SOCKET s : trickle) closesocket(s);
    EXPECT_FALSE(ClosedByServer(*honest));
    EXPECT_EQ(Log().find("Re-establishing service"), std::string::npos);
}

TEST_F(HubHostile, DatagramsThatAreNotBlocksTakeNoSlot)
{
    for (int i = 0; i < 300; ++i) {
        const SOCKET u = DatagramFrom("127.0.0.40");
        ASSERT_NE(u, INVALID_SOCKET);
        SendTo(u, port, Bytes{0x01, 0x02, 0x03});
        closesocket(u);
    }
    ASSERT_TRUE(WaitUntil([] { return Log().find("ignored: not a whole valid block") != std::string::npos; }, 5000));
    EXPECT_EQ(Log().find("tables are full"), std::string::npos);
    auto honest = Honest("UDPFLOODWATCH", 0x4400, 8);
    ASSERT_TRUE(honest);
    ExpectServed(*honest, 0x4400, 2);
}

TEST_F(HubHostile, ADatagramIsNotAnsweredWithMoreThanItsSizeUntilTheSenderShowsItReceives)
{
    // A forged source would have the answer sent to someone else: one small datagram asking
    // for a large range draws nothing until the sender's next block.
    const SOCKET u = DatagramFrom("127.0.0.50");
    ASSERT_NE(u, INVALID_SOCKET);
    const Bytes ask = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(kChurn, 8000, 0); });
    SendTo(u, port, ask);
    const size_t drawn = DrainBytes(u, 2000);
    EXPECT_LE(drawn, ask.size()) << "one " << ask.size() << "-byte datagram drew " << drawn << " bytes";
    // The next block shows the sender receives: the data flows.
    SendTo(u, port, Identification("UDPPROVEN"));
    EXPECT_GT(DrainBytes(u, 2000), 4000u);
    closesocket(u);
}

TEST_F(HubHostile, OneAddressCannotTakeTheTable)
{
    // Connections and UDP senders from one address beyond its share are refused, alone. (Wine
    // sends every loopback datagram from 127.0.0.1, whatever address the socket is bound to, so
    // the UDP senders count against that address: this test runs last.)
    std::vector<SOCKET> many;
    int connected = 0;
    for (int i = 0; i < 12; ++i) {
        const SOCKET s = StreamFrom("127.0.0.30", port);
        if (s != INVALID_SOCKET) ++connected;
        many.push_back(s);
    }
    for (int i = 0; i < 12; ++i) {
        const SOCKET u = DatagramFrom("127.0.0.30");
        SendTo(u, port, Identification("FLOOD" + std::to_string(i)));
        many.push_back(u);
    }
    ASSERT_TRUE(WaitUntil([] { return Log().find("from 127.0.0.30 -- it already has 8 of the table's slots") != std::string::npos; },
                          5000));
    ASSERT_TRUE(WaitUntil([] { return Log().find("No room for new UDP sender from") != std::string::npos; }, 5000));
    Sleep(300);
    int open = 0;
    for (int i = 0; i < 12; ++i) {
        TestClient probe;
        probe.s = many[static_cast<size_t>(i)];
        if (probe.s != INVALID_SOCKET && !ClosedByServer(probe)) ++open;
        probe.s = INVALID_SOCKET;
    }
    EXPECT_EQ(connected, 12);
    EXPECT_EQ(open, 8);
    // Another host is served as usual.
    auto honest = Honest("SHAREWATCH", 0x4300, 8);
    ASSERT_TRUE(honest);
    ExpectServed(*honest, 0x4300, 2);
    for (SOCKET s : many)
        if (s != INVALID_SOCKET) closesocket(s);
}

// Last: it closes the simulator. Clients get their six closing blocks, and the module waits a
// further five seconds after the last client had them before it goes on closing.
TEST_F(HubHostile, TheCloseWaitsFiveSecondsAfterTheLastClientHadItsBlocks)
{
    auto c = Honest("CLOSEWATCH", 0x3320, 2);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitUntil([&] { c->Pump(20); return c->RecordsFor(0x3320) > 0; }, 5000));
    AppendLine(commands, "quit");
    DWORD lastBlock = 0;
    ASSERT_TRUE(WaitUntil([&] {
        c->Pump(20);
        const std::vector<uint16_t> codes = c->WordsAt(0x3320);
        if (std::count(codes.begin(), codes.end(), wire::kEventServerClosing) < 6) return false;
        lastBlock = GetTickCount();
        return true;
    }, 20000));
    ASSERT_EQ(WaitForSingleObject(host.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_GE(GetTickCount() - lastBlock, 5000u);
    CloseHandle(host.hProcess);
    CloseHandle(host.hThread);
    host = PROCESS_INFORMATION{};
}

}  // namespace
