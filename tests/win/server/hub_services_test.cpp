// Kovehub's services under the simulator host stand-in: the log's places, programs, statistics,
// KeySends, hot keys, restarts, the shutdown broadcast and the log copy at close.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/win/server/hub_test_support.h"

namespace {

using namespace hubtest;

constexpr UINT kMsgSpecialKeySend = 0x482;
constexpr UINT kMsgRestart = 0x484;
constexpr WPARAM kRestartHotKey = 0x5AF;
constexpr WPARAM kDumpHotKey = 0x5B1;

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Every file beneath folder whose name starts with prefix.
void FindFiles(const std::string& folder, const std::string& prefix, std::vector<std::string>& out)
{
    WIN32_FIND_DATAA d;
    HANDLE f = FindFirstFileA((folder + "\\*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = d.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) FindFiles(path, prefix, out);
        else if (_strnicmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) out.push_back(path);
    } while (FindNextFileA(f, &d));
    FindClose(f);
}

void RemoveTree(const std::string& folder)
{
    WIN32_FIND_DATAA d;
    HANDLE f = FindFirstFileA((folder + "\\*").c_str(), &d);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = d.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "\\" + name;
            if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
            else DeleteFileA(path.c_str());
        } while (FindNextFileA(f, &d));
        FindClose(f);
    }
    RemoveDirectoryA(folder.c_str());
}

class HubServices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        run = ExeFolder() + "hubservices_" + std::to_string(GetCurrentProcessId()) + "\\";
        ASSERT_TRUE(PrepareHostFolder(run));

        const std::vector<int> freePorts = FreePorts(2, SOCK_STREAM);
        port = freePorts[0];
        port2 = freePorts[1];

        settingsFolder = HubSettingsFolder();
        RemoveHubFiles(settingsFolder);
        received = run + "received";
        commands = run + "commands.txt";
        writes = run + "writes.txt";
        shutdownNote = run + "shutdown.txt";

        // Programs started by the module: the host stand-in itself, which notes that it ran in
        // its writes file and then stops, finding no module where it is told to look. The
        // values end unquoted: the profile reader takes the quotes off a value in quotes.
        const std::string program = "\"" + run + "simhost.exe\" --seconds 1 --modules \"" + run + "none\" --fps 5 --writes ";
        std::ofstream ini(run + "Modules\\Kovehub.ini", std::ios::binary);
        ini << "[Config]\r\nPort=" << port << "\r\nPort2=" << port2 << "\r\nReceiveFolder=" << received
            << "\r\nLogPath=\\\\127.0.0.1\\logs\r\nRestartTime=0\r\nAdvertiseService=0\r\n"
            << "[User]\r\nLog=Debug\r\nLogPerf=Yes\r\nAllowShutdown=Yes\r\nKeySend5=33,0\r\nKeySend6=33,2\r\n"
            << "Run1=HIDE," << program << run << "ran1.txt\r\n"
            << "RunIf1=FS98MAIN," << program << run << "runif1.txt\r\n"
            << "Action7=" << program << run << "action7.txt\r\n"
            << "Action8=" << program << run << "action8.txt\r\n"
            // Unquoted, with its parameters, as users write it.
            << "Action9=" << run << "simhost.exe --seconds 1 --modules " << run << "none --fps 5 --writes " << run
            << "action9.txt\r\n";
        ini.close();

        // No message box may wait for a person, and a shutdown request is only noted.
        SetEnvironmentVariableA("KOVENET_NO_BOXES", "1");
        SetEnvironmentVariableA("KOVENET_SHUTDOWN_NOTE", shutdownNote.c_str());

        ASSERT_TRUE(StartHostProgram(run, commands, writes, 200, &host));
        ASSERT_TRUE(WaitForService(port, 60000)) << "the hub never started serving on port " << port;
    }

    static void TearDownTestSuite()
    {
        QuitHost(commands, host);
        RemoveHubFiles(settingsFolder);
        RemoveDirectoryA(settingsFolder.c_str());
        RemoveTree(run.substr(0, run.size() - 1));
        SetEnvironmentVariableA("KOVENET_NO_BOXES", nullptr);
        SetEnvironmentVariableA("KOVENET_SHUTDOWN_NOTE", nullptr);
        WSACleanup();
    }

    static std::string Log() { return Slurp(settingsFolder + "Kovehub.log"); }
    static HWND HubWindow() { return FindWindowA("KVFS98mod", nullptr); }
    static bool Logged(const std::string& text, DWORD timeoutMs)
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    static std::string run, settingsFolder, commands, writes, received, shutdownNote;
    static int port, port2;
    static PROCESS_INFORMATION host;
};

std::string HubServices::run, HubServices::settingsFolder, HubServices::commands, HubServices::writes,
    HubServices::received, HubServices::shutdownNote;
int HubServices::port = 0, HubServices::port2 = 0;
PROCESS_INFORMATION HubServices::host{};

TEST_F(HubServices, LogPathThatCannotBeWrittenRestartsTheLogInItsDefaultPlace)
{
    const std::string log = Log();
    EXPECT_NE(log.find("********* Kovehub.DLL Log [version 6.995] *********"), std::string::npos);
    EXPECT_NE(log.find("NOTE: Log re-started here because of LogPath failure (Error="), std::string::npos);
    EXPECT_NE(log.find("LogPath=\\\\127.0.0.1\\logs\r\n"), std::string::npos);
    EXPECT_NE(log.find("\r\nError="), std::string::npos);
}

TEST_F(HubServices, RunEntriesStartProgramsAndRunIfWaitsWhileItsWindowExists)
{
    EXPECT_TRUE(WaitUntil([] { return FileExists(run + "ran1.txt"); }, 10000)) << "Run1 did not start its program";
    // RunIf1 names the simulator's own window class, which exists: its program never starts.
    Sleep(500);
    EXPECT_FALSE(FileExists(run + "runif1.txt"));

    // A client's special request 7 runs the Action7 entry.
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendSpecialRequest(7, nullptr, 0); }));
    EXPECT_TRUE(WaitUntil([] { return FileExists(run + "action7.txt"); }, 10000)) << "Action7 did not start\n" << Log();
    EXPECT_TRUE(Logged("Special Request: Number=0007", 3000));
}

TEST_F(HubServices, StatisticsAreLoggedEveryTwoSecondsWithTotalsForTwoClients)
{
    AppendLine(commands, "set 4000 01 02 03 04");
    TestClient a, b;
    ASSERT_TRUE(a.Connect(port, false));
    ASSERT_TRUE(b.Connect(port, false));
    const Bytes read = MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4000, 4, 0); });
    a.Send(read);
    b.Send(read);
    ASSERT_TRUE(a.WaitForBytes(0x4000, {1, 2, 3, 4}, 5000));
    ASSERT_TRUE(b.WaitForBytes(0x4000, {1, 2, 3, 4}, 5000));
    const size_t before = Count(Log(), "TOTALS     Fps");
    EXPECT_TRUE(WaitUntil(
        [&] {
            a.Pump(20);
            b.Pump(20);
            return Count(Log(), "TOTALS     Fps") >= before + 2;
        },
        8000));
    const std::string log = Log();
    EXPECT_NE(log.find(", Fps "), std::string::npos);
    EXPECT_NE(log.find("Write buffer usage: "), std::string::npos);
    EXPECT_NE(log.find("Read buffer usage:  "), std::string::npos);
}

TEST_F(HubServices, TitleShowsTheConnectedClientsThenWaitsForClients)
{
    HWND sim = FindWindowA("FS98MAIN", nullptr);
    ASSERT_NE(sim, nullptr);
    auto title = [&] {
        char text[256] = {};
        GetWindowTextA(sim, text, sizeof text);
        return std::string(text);
    };
    {
        TestClient a, b;
        ASSERT_TRUE(a.Connect(port, false));
        ASSERT_TRUE(b.Connect(port, false));
        EXPECT_TRUE(WaitUntil([&] { return title() == "Microsoft Flight Simulator 2004 with Kovehub: 2 connected"; }, 5000))
            << title();
    }
    EXPECT_TRUE(WaitUntil([&] { return title() == "Microsoft Flight Simulator 2004 with Kovehub: waiting for clients"; }, 5000))
        << title();
}

TEST_F(HubServices, ButtonsAndSpecialKeySendsReachTheRingClientsRead)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x330F, 17, 0); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x330F) > 0; }, 5000));
    const uint8_t start = c.mirror[0x330F];
    auto entry = [&](int k) { return c.mirror[0x3310 + ((start + k) & 15)]; };

    AppendLine(commands, "buttons 1 0");
    Sleep(500);  // the buttons as they were when first seen are not presses
    AppendLine(commands, "buttons 1 2");  // joystick 1 button 1 down: KeySend5 (press) and 6 (both)
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return static_cast<uint8_t>(c.mirror[0x330F] - start) >= 2; }, 5000));
    EXPECT_EQ(entry(0), 5);
    EXPECT_EQ(entry(1), 6);
    AppendLine(commands, "buttons 1 0");  // up: only KeySend6
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return static_cast<uint8_t>(c.mirror[0x330F] - start) >= 3; }, 5000));
    EXPECT_EQ(entry(2), 6);

    ASSERT_NE(HubWindow(), nullptr);
    PostMessageA(HubWindow(), kMsgSpecialKeySend, 9, 0);
    PostMessageA(HubWindow(), kMsgSpecialKeySend, 17, 0);  // out of range: nothing
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return static_cast<uint8_t>(c.mirror[0x330F] - start) >= 5; }, 5000));
    EXPECT_EQ(entry(3), 0);
    EXPECT_EQ(entry(4), 9);
    c.Pump(500);
    EXPECT_EQ(static_cast<uint8_t>(c.mirror[0x330F] - start), 5);
    EXPECT_TRUE(Logged("SendKey buffer[", 2000));
    EXPECT_TRUE(Logged("= (0,9) (SPECIAL)", 2000));
}

TEST_F(HubServices, DumpHotKeyWritesEveryClientsRecords)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4A00, 8, 0); }));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x4A00) > 0; }, 5000));
    PostMessageA(HubWindow(), WM_HOTKEY, kDumpHotKey, 0);
    ASSERT_TRUE(Logged("Dump requested by hotkey!", 3000));
    EXPECT_TRUE(Logged("(Ext=00004A00), Size=8, Time=0", 3000));
    EXPECT_NE(Log().find("Socket operating\r\n"), std::string::npos);
}

TEST_F(HubServices, RestartsDropClientsWhoAreServedAgainWhenTheyComeBack)
{
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        const char* line;
    };
    const Case cases[] = {
        {WM_HOTKEY, kRestartHotKey, 0, "Restart requested by hotkey!"},
        {kMsgRestart, kRestartHotKey, 0, "Auto restart due to low frame rates!"},
        {kMsgRestart, kRestartHotKey, 2, "Auto restart after delayed stoppage!"},
    };
    AppendLine(commands, "set 4B00 0B 0C");
    for (const Case& k : cases) {
        TestClient c;
        ASSERT_TRUE(c.Connect(port, false));
        c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4B00, 2, 0); }));
        ASSERT_TRUE(c.WaitForBytes(0x4B00, {0x0B, 0x0C}, 5000)) << k.line;
        PostMessageA(HubWindow(), k.message, k.wParam, k.lParam);
        ASSERT_TRUE(Logged(k.line, 5000));
        EXPECT_TRUE(WaitUntil([&] { return ClosedByServer(c); }, 5000)) << k.line;

        TestClient again;
        ASSERT_TRUE(WaitUntil([&] { return again.Connect(port, false) || (closesocket(again.s), again.s = INVALID_SOCKET, false); },
                              5000))
            << k.line;
        again.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4B00, 2, 0); }));
        EXPECT_TRUE(again.WaitForBytes(0x4B00, {0x0B, 0x0C}, 5000)) << k.line;
    }
}

// One block of special requests: each program starts once, and the other clients' data goes on.
TEST_F(HubServices, SpecialRequestFloodStartsEachProgramOnceWithoutStallingTheData)
{
    AppendLine(commands, "set 4C00 01");
    TestClient honest, attacker;
    ASSERT_TRUE(honest.Connect(port, false));
    ASSERT_TRUE(attacker.Connect(port, false));
    honest.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x4C00, 1, 0); }));
    ASSERT_TRUE(honest.WaitForBytes(0x4C00, {1}, 5000));

    attacker.Send(MakeBlock([](wire::BlockWriter& w) {
        for (int i = 0; i < 1000; ++i) w.AppendSpecialRequest(8, nullptr, 0);
        for (uint16_t n = 100; n < 900; ++n) w.AppendSpecialRequest(n, nullptr, 0);  // no entries
    }));
    AppendLine(commands, "set 4C00 02");
    EXPECT_TRUE(honest.WaitForBytes(0x4C00, {2}, 3000)) << "the data stopped while programs were started";
    EXPECT_TRUE(WaitUntil([] { return FileExists(run + "action8.txt"); }, 10000)) << "Action8 did not start";
    Sleep(2500);
    size_t starts = 0;
    const std::string log = Log();
    for (size_t at = log.find("Program started: "); at != std::string::npos; at = log.find("Program started: ", at + 1))
        starts += log.compare(log.find("\r\n", at) - 12, 11, "action8.txt") == 0 ? 1 : 0;
    EXPECT_EQ(starts, 1u) << log;
    EXPECT_NE(log.find("Special Request: Number=0008 ignored: already waiting to start"), std::string::npos);
    // The rest of what the block would have logged is a count, written when the client goes.
    EXPECT_LT(Count(log, "Special Request: Number="), 100u);
    closesocket(attacker.s);
    attacker.s = INVALID_SOCKET;
    EXPECT_TRUE(Logged("more log lines about this client were not written", 5000));
}

TEST_F(HubServices, UnquotedActionEntryStartsWithItsParameters)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendSpecialRequest(9, nullptr, 0); }));
    EXPECT_TRUE(WaitUntil([] { return FileExists(run + "action9.txt"); }, 10000)) << Log();
}

// A client's write of the shutdown code is refused: no client switches off, the simulator stays.
TEST_F(HubServices, ClientsShutdownCodeIsRefusedAndItsWriterNamed)
{
    TestClient rogue, other;
    ASSERT_TRUE(rogue.Connect(port, false));
    ASSERT_TRUE(other.Connect(port, false));
    other.Send(MakeBlock([](wire::BlockWriter& w) { w.AppendReadRequest(0x3320, 2, 0); }));
    ASSERT_TRUE(WaitUntil([&] { other.Pump(20); return other.RecordsFor(0x3320) > 0; }, 5000));
    rogue.Send(Identification("ROGUE"));
    const uint8_t code[] = {0xCD, 0xAB};
    rogue.Send(MakeBlock([&](wire::BlockWriter& w) { w.AppendWrite(0x3320, code, 2); }));
    EXPECT_TRUE(Logged("Shutdown request ABCD from client \"ROGUE\" refused (AcceptClientShutdown=No) (skt=", 5000));
    other.Pump(1500);
    EXPECT_EQ(other.mirror[0x3320], 0);
    EXPECT_EQ(other.mirror[0x3321], 0);
    EXPECT_EQ(Log().find("Shutdown request received!"), std::string::npos);
}

// A block of identifications: the first names the connection, the rest are ignored, and no
// name is kept for a client that has not stayed.
TEST_F(HubServices, OneIdentificationPerConnection)
{
    TestClient c;
    ASSERT_TRUE(c.Connect(port, false));
    c.Send(MakeBlock([](wire::BlockWriter& w) {
        for (int i = 0; i < 500; ++i) w.AppendIdentification("FLOOD" + std::to_string(i), 0, 0x7159);
    }));
    ASSERT_TRUE(Logged("Identification as \"FLOOD1\" ignored: this connection is \"FLOOD0\"", 5000));
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Connected to computer \"FLOOD"), 1u);
    EXPECT_EQ(Count(log, "ignored: this connection is"), 1u);
    EXPECT_EQ(Slurp(settingsFolder + "Kovehub.ini").find("FLOOD"), std::string::npos);
}

// Ends the host: a program on the server PC asks for a shutdown. The clients hear of it, and
// 8 s later the simulator is closed; this PC's shutdown is only noted.
TEST_F(HubServices, ShutdownRequestIsBroadcastAndClosesTheSimulator)
{
    TestClient c, quiet;  // quiet reads nothing: all it receives are the broadcasts
    ASSERT_TRUE(c.Connect(port, false));
    ASSERT_TRUE(quiet.Connect(port, false));
    c.Send(Identification("LASTPC"));
    ASSERT_TRUE(WaitUntil([&] { c.Pump(20); return c.RecordsFor(0x3304) > 0; }, 5000));
    const DWORD asked = GetTickCount();
    AppendLine(commands, "set 3320 CD AB");
    ASSERT_TRUE(Logged("Shutdown request received!", 5000));
    EXPECT_TRUE(Logged("Shutdown request came from a program on this PC", 2000));
    // Six blocks: the first carries the code, the later ones clear it again.
    ASSERT_TRUE(WaitUntil([&] { quiet.Pump(20); return quiet.RecordsFor(0x3320) >= 6; }, 5000));
    quiet.Pump(200);
    const uint16_t running = wire::kStateSimRunning;
    EXPECT_EQ(quiet.WordsAt(0x3320), (std::vector<uint16_t>{wire::kEventShutDown, 0, 0, 0, 0, 0}));
    EXPECT_EQ(quiet.WordsAt(0x330C), std::vector<uint16_t>(6, running));
    // The client that reads the status bytes sees the word itself as well.
    c.Pump(200);
    EXPECT_GT(c.RecordsFor(0x3320), 0u);

    ASSERT_TRUE(WaitUntil([] { return Slurp(writes).find("SIMCLOSE") != std::string::npos; }, 15000));
    EXPECT_GE(GetTickCount() - asked, 7500u);
    ASSERT_EQ(WaitForSingleObject(host.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(host.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(host.hProcess);
    CloseHandle(host.hThread);
    host = PROCESS_INFORMATION{};

    // The close that followed went out in six blocks of its own, and the PC was not shut down.
    quiet.Pump(500);
    const std::vector<uint16_t> codes = quiet.WordsAt(0x3320), states = quiet.WordsAt(0x330C);
    ASSERT_EQ(codes.size(), 12u);
    ASSERT_EQ(states.size(), 12u);
    for (size_t i = 6; i < 12; ++i) {
        EXPECT_EQ(codes[i], wire::kEventServerClosing) << i;
        EXPECT_EQ(states[i], wire::kStateModuleClosing) << i;
    }
    EXPECT_EQ(Slurp(shutdownNote), "SHUTDOWN\n");
    const std::string log = Log();
    EXPECT_NE(log.find("Need to set shutdown privilege ..."), std::string::npos);
    EXPECT_NE(log.find("Throughput maximum achieved:  "), std::string::npos);
    EXPECT_NE(log.find("Average receive rate from \"LASTPC\":  "), std::string::npos);
    EXPECT_NE(log.find("********* Log file closed *********"), std::string::npos);
}

// After the host has gone: the log that could not be kept at LogPath was copied there, through
// the file copy to the receiver on 127.0.0.1.
TEST_F(HubServices, LogIsCopiedToLogPathAtClose)
{
    std::vector<std::string> found;
    FindFiles(received, "Kovehub_", found);
    ASSERT_EQ(found.size(), 1u) << "no copy of the log under " << received << "\n" << Log();
    const std::string copy = Slurp(found[0]);
    EXPECT_NE(copy.find("NOTE: Log re-started here because of LogPath failure"), std::string::npos);
    EXPECT_NE(copy.find("********* Log file closed *********"), std::string::npos);
    EXPECT_EQ(copy, Log());
}

}  // namespace
