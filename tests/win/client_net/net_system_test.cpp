// Kovelon on the network as a user meets it: the real program against the test peer on loopback,
// applications played by kvipc, and what crosses the wire checked byte for byte.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"
#include "wire/le.h"
#include "wire/records.h"

namespace {

using namespace kovenet::testpeer;
using namespace kovenet::wire;
using wintest::Contains;
using wintest::CountOf;
using wintest::ExeFolder;
using wintest::RunProgram;
using wintest::SlurpShared;
using wintest::ToolRun;
using wintest::WaitUntil;

bool IsReadOf(const PeerRecord& r, uint32_t offset)
{
    return r.IsRead() && r.offset <= offset && offset < uint64_t{r.offset} + r.size;
}

// The identification block a client named `name` must send first, built from the protocol's
// own description: name record, 0x81FF and 0x3320, the base list in order, the five further
// reads, 0x330F last.
std::vector<uint8_t> ExpectedIdentification(const std::string& name)
{
    const BaseRead reads[] = {
        {0x81FF, 257}, {0x3320, 2},
        {0x3364, 2}, {0x0264, 2}, {0x032E, 2}, {0x0EC6, 2}, {0xD000, 20}, {0xC824, 4}, {0xCC04, 1020},
        {0x0FF0, 272}, {0x0371, 1}, {0x0598, 24}, {0x3F02, 2}, {0x3BD2, 2}, {0x32FC, 2}, {0x333C, 2},
        {0x0560, 16}, {0xB000, 2048},
        {0x3304, 10}, {0x3D00, 512}, {0x5B00, 128}, {0x5400, 6}, {0x320C, 228},
        {0x330F, 19},
    };
    std::vector<uint8_t> block(2048);
    block.resize(BuildIdentificationBlock(block.data(), block.size(), name, 0, 0x7159, reads,
                                          sizeof reads / sizeof reads[0]));
    return block;
}

std::string ComputerName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    GetComputerNameA(name, &size);
    return name;
}

// Whether this platform's socket notifications tell a reset connection from a closed one: a
// connection on loopback is reset and the close notification's error is looked at. Wine 8
// reports a reset as an orderly close (error 0), so no client can log the reset line there.
bool PlatformReportsResets()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    bool reported = false;
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    HWND w = CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0 && w) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            SOCKET s = accept(l, nullptr, nullptr);
            WSAAsyncSelect(c, w, WM_APP + 1, FD_READ | FD_CLOSE);
            linger off{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
            closesocket(s);
            const DWORD start = GetTickCount();
            MSG m;
            bool closed = false;
            while (!closed && GetTickCount() - start < 2000) {
                while (PeekMessageA(&m, w, WM_APP + 1, WM_APP + 1, PM_REMOVE)) {
                    if (WSAGETSELECTEVENT(m.lParam) == FD_CLOSE) {
                        closed = true;
                        reported = WSAGETSELECTERROR(m.lParam) == WSAECONNRESET;
                    }
                }
                Sleep(10);
            }
        }
        closesocket(c);
    }
    closesocket(l);
    if (w)
        DestroyWindow(w);
    WSACleanup();
    return reported;
}

// An application inside the test process: big writes through the standard IPC request area,
// so that a few requests fill a socket that nobody reads.
struct IpcWriter {
    static constexpr DWORD kAreaSize = 0x7F00;
    HWND window = nullptr;
    UINT message = 0;
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    ATOM atom = 0;

    IpcWriter(HWND w, unsigned id) : window(w)
    {
        message = RegisterWindowMessageA("FsasmLib:IPC");
        char name[64];
        std::snprintf(name, sizeof name, "FsasmLib:IPC:%lX:%X", static_cast<unsigned long>(GetCurrentProcessId()), id);
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kAreaSize, name);
        if (mapping)
            view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (view)
            atom = GlobalAddAtomA(name);
    }
    ~IpcWriter()
    {
        if (atom)
            GlobalDeleteAtom(atom);
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
    }
    bool Ready() const { return message && view && atom; }

    // One write record of `size` bytes of `fill`; true when the window took the request.
    bool Write(uint32_t offset, uint32_t size, uint8_t fill)
    {
        std::memset(view, 0, kAreaSize);
        StoreU32(view, kTypeWrite);
        StoreU32(view + 4, offset);
        StoreU32(view + 8, size);
        std::memset(view + 12, fill, size);
        DWORD_PTR result = 0;
        return SendMessageTimeoutA(window, message, atom, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000, &result) && result == 1;
    }
};

// One Kovelon in a folder of its own and one peer on a port of the test's own.
class KovelonNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        folder = ExeFolder() + "kvnet_" + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvipc.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        peer.onEvent = [this](const std::string& text) { peerLog += text + (!text.empty() && text.back() == '\n' ? "" : "\n"); };
    }

    void TearDown() override
    {
        wintest::EndProgram(process, ClassName(), 15000);
        peer.Stop();
        // KVNET_SHOW_LOGS=1 shows them for passing tests too.
        char show[4] = {};
        if (HasFailure() || GetEnvironmentVariableA("KVNET_SHOW_LOGS", show, sizeof show) > 0) {
            std::printf("---- Kovelon.log ----\n%s\n---- peer ----\n%s\n", Log().c_str(), peerLog.c_str());
        }
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvipc.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    std::string ClassName() const { return wintest::ClassName(instance); }
    HWND Window() const { return FindWindowA(ClassName().c_str(), nullptr); }

    bool StartPeer(Transport transport, const std::string& address = "127.0.0.1", int receiveBuffer = 0)
    {
        PeerOptions o;
        o.transport = transport;
        o.address = address;
        o.port = port;
        o.receiveBuffer = receiveBuffer;
        std::string error;
        const bool ok = peer.Start(o, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // Settings for a client of this test's peer; `extra` lines go into [Config].
    void WriteSettings(const std::string& protocol, const std::string& address, const std::string& extra,
                       const std::string& log = "DebugAll", const std::string& user = "")
    {
        std::ostringstream f;
        f << "[Config]\r\nProtocol=" << protocol << "\r\nServerIPAddr=" << address << "\r\nPort=" << port << "\r\n";
        if (instance > 0)
            f << "ClassInstance=" << instance << "\r\n";
        // Nothing of other tests may reach this client: no discovery sockets, and a file copy
        // port of its own.
        f << "AdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port + 200) << "\r\n";
        f << extra << "[User]\r\nLog=" << log << "\r\n" << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
    }

    void StartKovelon()
    {
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &process));
        ASSERT_TRUE(WaitUntil([&] { return Window() != nullptr; }, 20000)) << "no " << ClassName() << " window";
    }

    ToolRun Tool(const std::string& args)
    {
        std::string prefix = "kvipc.exe\"";
        if (instance > 0)
            prefix += " --instance " + std::to_string(instance);
        return RunProgram(folder, prefix + " " + args, 20000);
    }

    // Waits for the client's identification block on connection `n`; returns its index or -1.
    int WaitIdentification(int n, uint32_t timeoutMs = 10000)
    {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < timeoutMs) {
            const auto blocks = peer.Blocks();
            for (size_t i = 0; i < blocks.size(); ++i)
                if (blocks[i].connection == n && !blocks[i].records.empty() &&
                    blocks[i].records[0].type == kTypeIdentification)
                    return static_cast<int>(i);
            Sleep(20);
        }
        return -1;
    }

    // Blocks an application's request produced (the client names its request slot in fUsed).
    size_t RequestBlocksReading(uint32_t offset, size_t from = 0) const
    {
        size_t n = 0;
        const auto blocks = peer.Blocks();
        for (size_t i = from; i < blocks.size(); ++i) {
            if (blocks[i].header.fUsed == 0)
                continue;
            for (const auto& r : blocks[i].records)
                if (IsReadOf(r, offset)) {
                    ++n;
                    break;
                }
        }
        return n;
    }

    // Kovelon keeps its log open for writing; share it as Kovelon does.
    std::string Log() const { return SlurpShared(folder + "Kovelon.log"); }

    bool WaitLog(const std::string& text, DWORD timeoutMs)
    {
        return WaitUntil([&] { return Contains(Log(), text); }, timeoutMs);
    }

    std::string folder;
    int instance = 0;
    uint16_t port = 0;
    TestPeer peer;
    std::string peerLog;
    PROCESS_INFORMATION process{};
};

TEST_F(KovelonNet, FirstTcpConnectionSendsTheExactIdentificationThenRequestsFlow)
{
    instance = 61;
    port = 18161;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\n");
    StartKovelon();
    ASSERT_TRUE(peer.WaitConnections(1, 15000)) << "Kovelon never connected";
    const int ident = WaitIdentification(1);
    ASSERT_GE(ident, 0) << "no identification block";
    const auto blocks = peer.Blocks();
    EXPECT_EQ(ident, 0) << "the identification must be the first block";
    const std::vector<uint8_t> expected = ExpectedIdentification(ComputerName());
    const PeerBlock& first = blocks[static_cast<size_t>(ident)];
    EXPECT_TRUE(first.sumOk);
    EXPECT_EQ(first.header.ulTime, 0u);
    EXPECT_EQ(first.header.fUsed, 0u);
    EXPECT_EQ(first.raw, expected) << DescribeBlock(first);
    EXPECT_TRUE(WaitLog("Connection made okay!", 5000));

    // An application's read of an unknown offset goes out as a request block named by its slot.
    peer.SetImage(0x4100, {0xDE, 0xC0});
    const size_t before = peer.BlockCount();
    ToolRun r = Tool("read 4100 2");
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "4100 (2 bytes): DE C0")) << r.out;
    PeerBlock request;
    ASSERT_GE(peer.WaitForRecord(before, [](const PeerRecord& rec) { return IsReadOf(rec, 0x4100); }, 5000, &request),
              0);
    EXPECT_NE(request.header.fUsed, 0u);
    EXPECT_TRUE(request.sumOk);
}

TEST_F(KovelonNet, FirstReadReturnsThePeersValueAndLaterReadsStayLocal)
{
    instance = 62;
    port = 18162;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    peer.SetImage(0x5000, {0x11, 0x22, 0x33, 0x44});
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\nWaitForNewData=5000\r\n");
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitLog("Sending computer name", 5000));

    const size_t start = peer.BlockCount();
    const DWORD t0 = GetTickCount();
    ToolRun first = Tool("read 5000 4");
    const DWORD took = GetTickCount() - t0;
    EXPECT_EQ(first.exitCode, 0u) << first.out;
    EXPECT_TRUE(Contains(first.out, "5000 (4 bytes): 11 22 33 44")) << first.out;
    // A read that waited WaitForNewData out would take 5 s; the peer's answer ends it early.
    EXPECT_LT(took, 5000u) << "the answer did not come within WaitForNewData";
    EXPECT_EQ(RequestBlocksReading(0x5000, start), 1u);

    // The peer's copy changes but it sends nothing: a later read is met from the local copy,
    // so it still shows the first value, and no request reaches the peer.
    peer.SetImage(0x5000, {0x55, 0x66, 0x77, 0x88});
    const size_t mid = peer.BlockCount();
    ToolRun again = Tool("read 5000 4");
    EXPECT_TRUE(Contains(again.out, "5000 (4 bytes): 11 22 33 44")) << again.out;
    ToolRun part = Tool("read 5002 2");
    EXPECT_TRUE(Contains(part.out, "5002 (2 bytes): 33 44")) << part.out;
    Sleep(300);
    EXPECT_EQ(RequestBlocksReading(0x5000, mid), 0u);
    EXPECT_EQ(RequestBlocksReading(0x5002, mid), 0u);

    // What the peer sends on its own replaces the local copy.
    ASSERT_TRUE(peer.SendData({DataItem{0x5000, {0x99, 0xAA}, DataForm::CompactEncoded}}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(Tool("read 5000 4").out, "5000 (4 bytes): 99 AA 33 44"); }, 3000));
}

TEST_F(KovelonNet, WriteWhileDisconnectedIsSentAfterTheNextConnection)
{
    instance = 63;
    port = 18163;
    // No peer yet: the client keeps trying to connect.
    WriteSettings("TCP", "127.0.0.1", "PollInterval=500\r\n");
    StartKovelon();
    ToolRun w = Tool("write 5010 A1B2C3D4");
    EXPECT_EQ(w.exitCode, 0u) << w.out;

    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    ASSERT_TRUE(peer.WaitConnections(1, 15000)) << "Kovelon never connected";
    const int ident = WaitIdentification(1);
    ASSERT_GE(ident, 0);
    PeerBlock block;
    const int at = peer.WaitForRecord(
        0, [](const PeerRecord& r) { return r.type == kTypeWrite && r.offset == 0x5010; }, 10000, &block);
    ASSERT_GE(at, 0) << "the pending write never reached the peer";
    EXPECT_GT(at, ident) << "the write must follow the identification";
    for (const auto& r : block.records) {
        if (r.type == kTypeWrite && r.offset == 0x5010) {
            EXPECT_EQ(r.data, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
        }
    }
    // Sent once: its pending mark is cleared.
    Sleep(1500);
    size_t writes = 0;
    for (const auto& b : peer.Blocks())
        for (const auto& r : b.records)
            writes += r.type == kTypeWrite && r.offset == 0x5010;
    EXPECT_EQ(writes, 1u);
}

// How the peer ends a connection, and what the client must log before it comes back.
struct Ending {
    const char* name;
    std::function<void(TestPeer&)> act;
    std::vector<const char*> lines;
    std::vector<const char*> resetLines;  // only where the platform reports resets
};

class KovelonNetEnding : public KovelonNet, public ::testing::WithParamInterface<int> {};

const Ending kEndings[] = {
    {"Close", [](TestPeer& p) { p.Close(); }, {"Connection closed by server!"}, {}},
    {"Reset",
     [](TestPeer& p) { p.Reset(); },
     {"Connection closed by server!"},
     {"The connection was reset by the Server!"}},
    {"Silent", [](TestPeer& p) { p.SetSilent(true); }, {"Timed out response: connection assumed lost!"}, {}},
};

TEST_P(KovelonNetEnding, ClientLogsAndReconnects)
{
    const Ending& e = kEndings[GetParam()];
    instance = 64 + GetParam();
    port = static_cast<uint16_t>(18164 + GetParam());
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    // The shortest response timeout (doubled for the first two: 2 s); polls every 500 ms so
    // a silent peer is noticed.
    WriteSettings("TCP", "127.0.0.1", "ResponseTime=1\r\nPollInterval=500\r\n");
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitLog("Connection made okay!", 5000));
    e.act(peer);
    for (const char* line : e.lines)
        EXPECT_TRUE(WaitLog(line, 10000)) << e.name << ": missing \"" << line << "\"";
    if (!e.resetLines.empty()) {
        if (PlatformReportsResets()) {
            for (const char* line : e.resetLines)
                EXPECT_TRUE(WaitLog(line, 5000)) << e.name << ": missing \"" << line << "\"";
        } else {
            std::printf("note: this platform reports a reset as a close; the reset line is not checked\n");
        }
    }
    // An application writes while the connection is down (or being given up): the write is not
    // lost, it reaches the peer once a connection stands again.
    ToolRun w = Tool("write 5030 C0FFEE");
    EXPECT_EQ(w.exitCode, 0u) << e.name << ": " << w.out;
    peer.SetSilent(false);
    ASSERT_TRUE(peer.WaitConnections(2, 15000)) << e.name << ": no new connection";
    EXPECT_GE(peer.WaitForRecord(
                  0,
                  [](const PeerRecord& r) {
                      return r.type == kTypeWrite && r.offset == 0x5030 &&
                             r.data == std::vector<uint8_t>{0xC0, 0xFF, 0xEE};
                  },
                  10000),
              0)
        << e.name << ": the write never reached the peer";
    EXPECT_GE(WaitIdentification(2), 0) << e.name << ": no identification on the new connection";
    EXPECT_EQ(CountOf(Log(), "Connection made okay!"), 2u);
    // Served again after the reconnection.
    peer.SetImage(0x4200, {0x42});
    EXPECT_TRUE(Contains(Tool("read 4200 1").out, "4200 (1 bytes): 42")) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Endings, KovelonNetEnding, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kEndings[i.param].name); });

// Times (ms since the client started) of the log lines that contain `text`.
std::vector<unsigned long> LineTimes(const std::string& log, const std::string& text)
{
    std::vector<unsigned long> times;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const size_t line = log.rfind('\n', at);
        times.push_back(std::strtoul(log.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10));
    }
    return times;
}

TEST_F(KovelonNet, ResponseTimeoutIsDoubledForTheFirstTwoOnly)
{
    instance = 55;
    port = 18155;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetSilent(true);  // the identification is never answered
    WriteSettings("TCP", "127.0.0.1", "ResponseTime=1\r\nPollInterval=30000\r\n");
    StartKovelon();
    const std::string timedOut = "Timed out response: connection assumed lost!";
    const std::string sending = "Sending computer name";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string text = Log();
            return CountOf(text, sending) >= 5 && CountOf(text, timedOut) >= 4;
        },
        20000))
        << "fewer than four identifications timed out";
    const std::string log = Log();
    const auto sent = LineTimes(log, sending);
    const auto lost = LineTimes(log, timedOut);
    // Each identification is given up once: the first timeout after it.
    size_t j = 0;
    for (size_t i = 0; i < 4; ++i) {
        while (j < lost.size() && lost[j] < sent[i])
            ++j;
        ASSERT_LT(j, lost.size());
        const long waited = static_cast<long>(lost[j]) - static_cast<long>(sent[i]);
        const long expected = i < 2 ? 2000 : 1000;  // twice ResponseTime while the count lasts
        EXPECT_GE(waited, expected - 100) << "timeout " << i + 1;
        EXPECT_LE(waited, expected + 600) << "timeout " << i + 1;
    }
    // One timeout line per identification given up, not one per tick.
    EXPECT_LE(lost.size(), sent.size()) << "the timeout repeats while the client waits to reconnect";
    EXPECT_GE(peer.Connections(), 4);
}

TEST_F(KovelonNet, BlockWithABadSumIsDroppedWithTheRestOfThatReadAndTheConnectionStays)
{
    instance = 67;
    port = 18167;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\n");
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitLog("Connection made okay!", 5000));
    Sleep(300);

    // One send: a good block, a block with a bad sum, and a good block after it.
    std::vector<uint8_t> p1, p2, p3;
    AppendDataItem(p1, DataItem{0x6000, {0x01}, DataForm::Standard}, nullptr);
    AppendDataItem(p2, DataItem{0x6002, {0x22}, DataForm::Standard}, nullptr);
    AppendDataItem(p3, DataItem{0x6004, {0x33}, DataForm::Standard}, nullptr);
    uint32_t seq = peer.Sequence();
    std::vector<uint8_t> bytes = FrameBlock(p1, seq, 0, false);
    const auto bad = FrameBlock(p2, seq + 1, 0, true);
    const auto after = FrameBlock(p3, seq + 2, 0, false);
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    ASSERT_TRUE(peer.SendRaw(bytes));
    peer.SetSequence(seq + 3);
    EXPECT_TRUE(WaitLog("  --> Sumcheck error!", 5000));

    // A later block is taken normally.
    ASSERT_TRUE(peer.SendData({DataItem{0x6006, {0x44}, DataForm::Compact}}));
    Sleep(500);
    // The peer's own copy holds other values: a byte the client did not take is asked for and
    // comes back from the image, a byte it took is answered locally.
    peer.SetImage(0x6000, {0xE0, 0, 0xE2, 0, 0xE4, 0, 0xE6});
    EXPECT_TRUE(Contains(Tool("read 6000 1").out, "6000 (1 bytes): 01"));
    EXPECT_TRUE(Contains(Tool("read 6002 1").out, "6002 (1 bytes): E2"));
    EXPECT_TRUE(Contains(Tool("read 6004 1").out, "6004 (1 bytes): E4"));
    EXPECT_TRUE(Contains(Tool("read 6006 1").out, "6006 (1 bytes): 44"));
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(peer.Closures(), 0);
}

TEST_F(KovelonNet, StreamIsCutIntoBlocksHoweverItArrives)
{
    instance = 56;
    port = 18156;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\n");
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.Sequence() > 0; }, 5000));
    Sleep(300);
    peer.SetAutoServe(false);
    auto block = [&](const DataItem& item) {
        std::vector<uint8_t> payload;
        AppendDataItem(payload, item, nullptr);
        const uint32_t seq = peer.Sequence();
        peer.SetSequence(seq + 1);
        return FrameBlock(payload, seq, 0, false);
    };
    // Two blocks in one send.
    std::vector<uint8_t> two = block(DataItem{0x6300, {0x31}, DataForm::Standard});
    const auto second = block(DataItem{0x6301, {0x32}, DataForm::Compact});
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.SendRaw(two));
    // One block in two sends, the second a while later.
    const auto split = block(DataItem{0x6302, {0x33, 0x34}, DataForm::Encoded});
    ASSERT_TRUE(peer.SendRaw(std::vector<uint8_t>(split.begin(), split.begin() + 7)));
    Sleep(300);
    ASSERT_TRUE(peer.SendRaw(std::vector<uint8_t>(split.begin() + 7, split.end())));
    // An encoded compact record expands into the store: AA 00 07 is eight zero bytes.
    ASSERT_TRUE(peer.SendData({DataItem{0x0238, std::vector<uint8_t>(8, 0xFF), DataForm::Standard}}));
    std::vector<uint8_t> encoded;
    encoded.insert(encoded.end(), {0x38, 0x02, 0x00, 0xFC, 0x03, 0x00, 0xAA, 0x00, 0x07});
    ASSERT_TRUE(peer.SendPayload(encoded));
    Sleep(300);
    EXPECT_TRUE(Contains(Tool("read 6300 4").out, "6300 (4 bytes): 31 32 33 34"));
    EXPECT_TRUE(Contains(Tool("read 0238 8").out, "0238 (8 bytes): 00 00 00 00 00 00 00 00"));

    // A header claiming more than the receive buffer can hold: everything held is dropped, the
    // connection stays, and the next block is taken.
    std::vector<uint8_t> huge(64, 0x77);
    StoreU32(huge.data(), 0x20000);
    ASSERT_TRUE(peer.SendRaw(huge));
    EXPECT_TRUE(WaitLog("GetRecv() bad length, flushing ", 5000));
    Sleep(200);
    ASSERT_TRUE(peer.SendData({DataItem{0x6304, {0x35}, DataForm::Compact}}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(Tool("read 6304 1").out, "6304 (1 bytes): 35"); }, 3000));
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(peer.Closures(), 0);
}

TEST_F(KovelonNet, SequenceFaultsAreCountedAndTheDataStillApplied)
{
    instance = 60;
    port = 18160;
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\n");
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.Sequence() > 0; }, 5000)) << "the identification was not answered";
    Sleep(300);
    peer.SetAutoServe(false);
    // As 5, 6, 6, 9, 8: one duplicated, one missed, one late block.
    const uint32_t s = peer.Sequence();
    const uint32_t order[] = {s, s + 1, s + 1, s + 4, s + 3};
    for (uint32_t i = 0; i < 5; ++i) {
        peer.SetSequence(order[i]);
        ASSERT_TRUE(peer.SendData({DataItem{0x6100 + i, {static_cast<uint8_t>(0xA0 + i)}, DataForm::Compact}}));
        Sleep(50);
    }
    // Out of sequence or not, every block's data is applied.
    EXPECT_TRUE(WaitUntil([&] { return Contains(Tool("read 6100 5").out, "6100 (5 bytes): A0 A1 A2 A3 A4"); }, 3000));
    PostMessageA(Window(), WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 15000), static_cast<DWORD>(WAIT_OBJECT_0));
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "Missed blocks: 1, Duplicated blocks: 1, Late blocks: 1)")) << log;
    EXPECT_EQ(CountOf(log, "Block sequence error: expected "), 3u);
}

// The server's close and shutdown codes in an event block, acted on by the client.
struct EventCase {
    const char* name;
    uint16_t code;
    const char* user;   // [User] lines
    const char* line;   // logged once
    bool closes;        // the client ends itself
};

const EventCase kEvents[] = {
    {"ServerClosing", 0xADBC, "", "FS closing down (param=ADBC), disconnecting", false},
    {"CloseApps", 0xDCBA, "", "FS closing down (param=DCBA), disconnecting", false},
    {"ShutDownApp", 0xABCD, "AllowShutdown=App\r\n", "Shutdown request received! (param=ABCD)", true},
};

class KovelonNetEvent : public KovelonNet, public ::testing::WithParamInterface<int> {};

TEST_P(KovelonNetEvent, EventBlockIsActedOnOnce)
{
    const EventCase& e = kEvents[GetParam()];
    instance = 57 + GetParam();
    port = static_cast<uint16_t>(18157 + GetParam());
    ASSERT_TRUE(StartPeer(Transport::Tcp));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1", "PollInterval=30000\r\n", "DebugAll", e.user);
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.Sequence() > 0; }, 5000));
    Sleep(500);
    ASSERT_TRUE(peer.SendEvent(e.code, kStateModuleClosing));
    EXPECT_TRUE(WaitLog(e.line, 5000)) << e.name;
    if (e.closes) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 15000), static_cast<DWORD>(WAIT_OBJECT_0)) << e.name;
    } else {
        Sleep(1500);
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << e.name;
        // The state word the block carried is in the local copy.
        EXPECT_TRUE(Contains(Tool("read 330C 2").out, "330C (2 bytes): 08 00")) << e.name;
    }
    EXPECT_EQ(CountOf(Log(), e.line), 1u) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Codes, KovelonNetEvent, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kEvents[i.param].name); });

TEST_F(KovelonNet, UdpWorksEndToEndWithServerRecognition)
{
    instance = 0;  // a numbered instance would fix TCP
    port = 18170;
    // The peer holds the port first: on one machine the client cannot also bind it as its own
    // local port, and must still reach the server from another one.
    ASSERT_TRUE(StartPeer(Transport::Udp));
    peer.SetAutoServe(true);
    peer.SetImage(0x5000, {0x0A, 0x0B});
    WriteSettings("UDP", "127.0.0.1", "PollInterval=1000\r\n");
    StartKovelon();
    ASSERT_TRUE(WaitLog("UDP connectionless mode set up okay!", 10000));
    const int ident = WaitIdentification(1, 10000);
    ASSERT_GE(ident, 0) << "no identification datagram";
    EXPECT_EQ(peer.Blocks()[static_cast<size_t>(ident)].raw, ExpectedIdentification(ComputerName()));
    EXPECT_TRUE(WaitLog("Connection made: receiving okay!", 10000));
    ToolRun r = Tool("read 5000 2");
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "5000 (2 bytes): 0A 0B")) << r.out;
    // Still one client: the client kept its address and was not re-identified.
    EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(KovelonNet, UdpLostReceptionAndBroadcastsWhileWaiting)
{
    instance = 0;
    port = 18171;
    ASSERT_TRUE(StartPeer(Transport::Udp));
    peer.SetAutoServe(true);
    WriteSettings("UDP", "127.0.0.1", "PollInterval=1000\r\n");
    StartKovelon();
    ASSERT_TRUE(WaitLog("Connection made: receiving okay!", 10000));

    // The server stops: 12 s without reception and the client assumes the connection lost.
    peer.SetSilent(true);
    const DWORD stopped = GetTickCount();
    ASSERT_TRUE(WaitLog("Timed out UDP reception: connection assumed lost!", 16000));
    EXPECT_GE(GetTickCount() - stopped, 11000u);

    // A broadcast is no answer: it is noted, and 4 s later the client gives up and starts again.
    peer.SetAutoServe(false);
    peer.SetSilent(false);
    peer.SetBroadcast(true);
    ASSERT_TRUE(peer.SendData({DataItem{0x6200, {0x01}, DataForm::Compact}}));
    EXPECT_TRUE(WaitLog("Broadcast received whilst waiting acknowledgement: this is block ", 3000));
    EXPECT_TRUE(WaitLog("Timed out Server recognition: re-connecting!", 8000));

    // The server answers again: recognised again.
    peer.SetBroadcast(false);
    peer.SetAutoServe(true);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(Log(), "Connection made: receiving okay!") >= 2; }, 8000));
}

// The peer stops reading, the client's socket fills, and queued blocks pass MaxSendQ.
struct QueueCase {
    const char* name;
    const char* setting;
    const char* suffix;  // after "WARNING! Send() request depth is over 2!"
    bool reconnects;
};

const QueueCase kQueueCases[] = {
    {"Log", "Log", "", false},
    {"Flush", "Flush", " Queue flushed!", false},
    {"Recon", "Recon", " Will re-connect ...", true},
};

class KovelonNetQueue : public KovelonNet, public ::testing::WithParamInterface<int> {};

TEST_P(KovelonNetQueue, WarningAtMaxSendQ)
{
    const QueueCase& q = kQueueCases[GetParam()];
    instance = 68 + GetParam();
    port = static_cast<uint16_t>(18180 + GetParam());
    ASSERT_TRUE(StartPeer(Transport::Tcp, "127.0.0.1", 2048));
    peer.SetAutoServe(true);
    WriteSettings("TCP", "127.0.0.1",
                  std::string("PollInterval=30000\r\nMaxSendQ=2\r\nOnMaxSendQ=") + q.setting + "\r\n",
                  "Errors+");  // every request would be dumped at full logging
    StartKovelon();
    ASSERT_GE(WaitIdentification(1, 15000), 0);
    Sleep(300);
    peer.SetReading(false);

    HWND w = Window();
    ASSERT_NE(w, nullptr);
    // A request waits until its block is out, so one application alone never queues more than
    // one block. Big writes fill the socket (about 2 MB on loopback) until one of them sticks;
    // meanwhile many small writes from other threads keep arriving, and the window takes them in
    // while it paces or waits, so their blocks pile up behind the stuck one.
    std::atomic<bool> running{true};
    std::atomic<DWORD> writeSince{0};  // when the big write in progress began; 0: none
    std::atomic<uint32_t> filled{0};   // bytes of big writes taken on the current connection
    // Small writes only while a big write is held up on a socket that should be nearly full: a
    // big write merely slowed by a busy machine must not let them starve the filling.
    auto stuck = [&] {
        const DWORD since = writeSince;
        return filled >= 1500000 && since != 0 && GetTickCount() - since > 50;
    };
    std::vector<std::thread> apps;
    apps.emplace_back([&] {
        IpcWriter app(w, 1);
        int connection = peer.Connections();
        for (uint8_t k = 0; running && app.Ready(); ++k) {
            if (peer.Connections() != connection) {
                connection = peer.Connections();
                filled = 0;
            }
            writeSince = GetTickCount() | 1;
            if (app.Write(0x4000, 0x6000, k))
                filled += 0x6000;
            writeSince = 0;
        }
    });
    for (unsigned t = 0; t < 24; ++t) {
        apps.emplace_back([&, t] {
            IpcWriter app(w, 2 + t);
            for (uint32_t k = 0; running && app.Ready(); ++k) {
                if (!stuck()) {
                    Sleep(1);
                    continue;
                }
                app.Write(0x7000 + 0x100 * t + 2 * (k % 0x80), 2, static_cast<uint8_t>(k));
            }
        });
    }
    const std::string warning = "WARNING! Send() request depth is over 2!";
    WaitLog(warning, 20000);
    running = false;
    for (auto& t : apps)
        t.join();
    const std::string log = Log();
    ASSERT_TRUE(Contains(log, warning)) << q.name;
    const size_t at = log.find(warning) + warning.size();
    if (*q.suffix) {
        EXPECT_EQ(log.compare(at, std::strlen(q.suffix), q.suffix), 0) << q.name << ": " << log.substr(at, 40);
    } else {
        EXPECT_TRUE(log.compare(at, 2, "\r\n") == 0 || log.compare(at, 2, " <") == 0)
            << q.name << ": " << log.substr(at, 40);
    }
    EXPECT_FALSE(Contains(log, "! Send() request depth is over 250!")) << q.name;
    // A block that stays stuck makes its own reconnection whatever the setting; with RECON the
    // warning asks for one as well.
    const int connectionsAtWarning = peer.Connections();
    peer.SetReading(true);
    if (q.reconnects) {
        EXPECT_TRUE(peer.WaitConnections(connectionsAtWarning + 1, 15000)) << q.name << ": no reconnection";
    }
    if (std::strcmp(q.setting, "Flush") == 0) {
        // The depth reached and every block flushed show in the closing summary.
        PostMessageA(w, WM_CLOSE, 0, 0);
        ASSERT_EQ(WaitForSingleObject(process.hProcess, 15000), static_cast<DWORD>(WAIT_OBJECT_0));
        const std::string closing = Log();
        const size_t depth = closing.find("Max send depth = ");
        const size_t lost = closing.find("Send frames lost = ");
        ASSERT_NE(depth, std::string::npos) << closing;
        ASSERT_NE(lost, std::string::npos) << closing;
        EXPECT_GE(std::atoi(closing.c_str() + depth + 17), 3) << closing.substr(depth, 60);
        EXPECT_GE(std::atoi(closing.c_str() + lost + 19), 3) << closing.substr(lost, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KovelonNetQueue, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kQueueCases[i.param].name); });

}  // namespace
