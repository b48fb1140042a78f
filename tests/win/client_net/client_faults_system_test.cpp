// Kovelon's fault reports at every guarded place, what it sends the server on its own and what it
// keeps from it, and the reconnect hold after a shutdown action: the real program against the test
// peer on loopback.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/ipcclient/ipc_session.h"
#include "tools/testpeer/testpeer.h"
#include "wire/le.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr UINT kMsgTestFault = WM_APP + 0x7F0;  // wParam: the place (client/app/README.md)

class KovelonFaults : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        folder = wintest::ExeFolder() + "kvfault_" + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvipc.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        wintest::EndProgram(process, ClassName(), 15000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvipc.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    std::string ClassName() const { return wintest::ClassName(instance); }
    HWND Window() const { return FindWindowA(ClassName().c_str(), nullptr); }
    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }

    // A client of the test's peer (TCP, fixed) with the [User] lines given.
    void Start(const std::string& user)
    {
        PeerOptions o;
        o.transport = Transport::Tcp;
        o.address = "127.0.0.1";
        o.port = port;
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        peer.SetAutoServe(true);
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << instance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port + 200) << "\r\nPollInterval=1000\r\n"
          << "[User]\r\nLog=Yes\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &process));
        ASSERT_TRUE(WaitUntil([&] { return Window() != nullptr; }, 20000)) << "no " << ClassName() << " window";
    }

    bool Connected()
    {
        return peer.WaitConnections(1, 15000) &&
               WaitUntil([&] { return Contains(Log(), "Connection made okay!") && peer.BlockCount() > 0; }, 10000);
    }

    wintest::ToolRun Tool(const std::string& args)
    {
        return wintest::RunProgram(folder, "kvipc.exe\" --instance " + std::to_string(instance) + " " + args, 20000);
    }

    std::string folder;
    int instance = 0;
    uint16_t port = 0;
    TestPeer peer;
    PROCESS_INFORMATION process{};
};

// Each guarded place, made to fault by the hidden test command, and what sets it off.
struct FaultCase {
    const char* name;
    int place;           // TestFaultPlace
    const char* report;  // how the report names the place: the guard's name and its first argument
    bool network;        // needs a connection first
    std::function<void(KovelonFaults&, HWND)> trigger;
};

void Post(HWND w, UINT msg)
{
    PostMessageA(w, msg, 0, 0);
}

const FaultCase kFaults[] = {
    {"WinMain", 1, "WinMain(0x", false, [](KovelonFaults&, HWND w) { Post(w, WM_NULL); }},
    {"HotKey", 2, "Main WM_MYTIMER(0x00000312, ", false, [](KovelonFaults&, HWND w) { PostMessageA(w, WM_HOTKEY, 2123, 0); }},
    {"Close", 3, "Main WM_MYTIMER(0x00000010, ", false, [](KovelonFaults&, HWND w) { Post(w, WM_CLOSE); }},
    {"Destroy", 4, "Main WM_MYTIMER(0x00000002, ", false, [](KovelonFaults&, HWND w) { Post(w, WM_CLOSE); }},
    {"Paint", 5, "Main WM_MYTIMER(0x0000000F, ", false, [](KovelonFaults&, HWND w) { InvalidateRect(w, nullptr, TRUE); }},
    {"SendThread", 6, "SendReqThread(0x", false, [](KovelonFaults&, HWND) {}},
    {"MakeSmallerRequest", 7, "MakeSmallerRequest(0x", true,
     [](KovelonFaults& t, HWND) { t.Tool("--timeout 2000 read 4400 2"); }},
    {"ProcessRead", 8, "ProcessRead(0x", true,
     [](KovelonFaults& t, HWND) { t.peer.SendData({DataItem{0x4410, {1, 2}, DataForm::Standard}}); }},
    {"ScanResponse", 9, "ScanResponse(0x", true,
     [](KovelonFaults& t, HWND) { t.peer.SendData({DataItem{0x4420, {3, 4}, DataForm::Standard}}); }},
    {"GetRecv", 10, "GetRecv(0x", true, [](KovelonFaults& t, HWND) { t.peer.SendData({DataItem{0x4430, {5, 6}, DataForm::Standard}}); }},
    {"SendRequestBlock", 11, "SendRequestBlock(0x", true,
     [](KovelonFaults& t, HWND) { t.Tool("--timeout 2000 read 4440 2"); }},
};

class KovelonFault : public KovelonFaults, public ::testing::WithParamInterface<int> {};

TEST_P(KovelonFault, IsReportedUnderItsNameAndTheProgramCloses)
{
    const FaultCase& f = kFaults[GetParam()];
    instance = 40 + GetParam();
    port = static_cast<uint16_t>(18440 + GetParam());
    Start("");
    if (f.network) {
        ASSERT_TRUE(Connected()) << "Kovelon never connected";
    }
    HWND w = Window();
    ASSERT_NE(w, nullptr);
    PostMessageA(w, kMsgTestFault, static_cast<WPARAM>(f.place), 0);
    Sleep(100);
    f.trigger(*this, w);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0))
        << f.name << ": the program did not end after the fault";
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "***ERROR C0000005 at ")) << f.name;
    EXPECT_TRUE(Contains(log, std::string(" ") + f.report)) << f.name;
    EXPECT_TRUE(Contains(log, "***      Access violation trying to write address 00000010")) << f.name;
    EXPECT_TRUE(Contains(log, "KOVELON ERROR TRAP: Please see Log. Kovelon is now terminating")) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Places, KovelonFault, ::testing::Range(0, static_cast<int>(std::size(kFaults))),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kFaults[i.param].name); });

// What the main window sends the server on its own: key presses, the CloseSession hot key and
// the Actions menu.
struct SendCase {
    const char* name;
    const char* user;  // [User] lines
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    uint32_t type;     // the record the server gets
    uint32_t offset;   // writes: the offset; special requests: the number word
    std::vector<uint8_t> data;
};

const SendCase kSends[] = {
    {"KeyPress", "SendKeyPresses=Yes\r\n", WM_KEYDOWN, 0x41, 0x001E0001, 2, 0x3200,
     {0x00, 0x01, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x01, 0x00, 0x1E, 0x00}},
    {"CloseSessionHotKey", "CloseSession=3122\r\n", WM_HOTKEY, 3122, 0, 2, 0x3320, {0xCD, 0xAB}},
    {"ActionsMenu", "Actions=One,Two\r\n", WM_COMMAND, 514, 0, 0xABAC, 0xFFFD0002, {0, 0, 0, 0}},
};

class KovelonSend : public KovelonFaults, public ::testing::WithParamInterface<int> {};

TEST_P(KovelonSend, ReachesTheServer)
{
    const SendCase& c = kSends[GetParam()];
    instance = 35 + GetParam();
    port = static_cast<uint16_t>(18435 + GetParam());
    Start(c.user);
    ASSERT_TRUE(Connected());
    // Sent only once the server has sent something.
    ASSERT_TRUE(peer.SendData({DataItem{0x4500, {1}, DataForm::Standard}}));
    Sleep(300);
    const size_t from = peer.BlockCount();
    PostMessageA(Window(), c.msg, c.wParam, c.lParam);
    PeerBlock got;
    const int at = peer.WaitForRecord(
        from,
        [&](const PeerRecord& r) {
            if (r.type != c.type)
                return false;
            if (c.type == 2)
                return r.offset == c.offset && r.data == c.data;
            // A special request: number word at 4, size 4 at 8, its data after the 16-byte header.
            return r.raw.size() >= 20 && kovenet::wire::LoadU32(r.raw.data() + 4) == c.offset &&
                   kovenet::wire::LoadU32(r.raw.data() + 8) == 4 &&
                   std::vector<uint8_t>(r.raw.begin() + 16, r.raw.begin() + 20) == c.data;
        },
        5000, &got);
    EXPECT_GE(at, 0) << c.name << ": never reached the server";
    if (c.msg == WM_HOTKEY) {
        EXPECT_TRUE(Contains(Log(), "LoadSave block sent")) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, KovelonSend, ::testing::Range(0, static_cast<int>(std::size(kSends))),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kSends[i.param].name); });

// A write to the copy-job offsets starts a job on this PC; passed on, the server would hand it
// to its own interface as if the server PC had asked. Neither end of the range leaves the PC,
// while an ordinary write of the same request does.
TEST_F(KovelonFaults, CopyJobWritesStayOnThisPcAndTheRestOfTheRequestGoes)
{
    instance = 58;
    port = 18458;
    Start("");
    ASSERT_TRUE(Connected());
    // Sent only once the server has sent something.
    ASSERT_TRUE(peer.SendData({DataItem{0x4500, {1}, DataForm::Standard}}));
    Sleep(300);
    const size_t from = peer.BlockCount();

    kovenet::ipc::Session app;
    app.tool = "copy job test";
    ASSERT_TRUE(app.Attach(Window(), 10000));
    std::memset(app.view, 0, kovenet::ipc::kAreaSize);
    // The job names a file that is not there, sent to this PC: it fails here, quietly.
    const std::string job = std::string("absent.txt") + '\0' + "\\\\127.0.0.1\\in\\absent.txt" + '\0';
    const std::vector<uint8_t> ordinary = {0x5A, 0xA5, 0x3C};
    size_t pos = 0;
    auto write = [&](uint32_t offset, const uint8_t* data, size_t size) {
        kovenet::ipc::Put32(app.view + pos, kovenet::ipc::kWrite);
        kovenet::ipc::Put32(app.view + pos + 4, offset);
        kovenet::ipc::Put32(app.view + pos + 8, static_cast<uint32_t>(size));
        std::memcpy(app.view + pos + 12, data, size);
        pos += 12 + size;
    };
    write(0x1000000, reinterpret_cast<const uint8_t*>(job.data()), job.size());
    write(0x4600, ordinary.data(), ordinary.size());
    write(0x10000FF, reinterpret_cast<const uint8_t*>(job.data()), job.size());
    app.EndList(pos);
    ASSERT_EQ(app.Send(), kovenet::ipc::SendResult::Ok);

    const int at = peer.WaitForRecord(
        from, [&](const PeerRecord& r) { return r.type == 2 && r.offset == 0x4600 && r.data == ordinary; }, 5000);
    ASSERT_GE(at, 0) << "the ordinary write never reached the server";
    Sleep(1000);
    const std::vector<PeerBlock> blocks = peer.Blocks();
    for (size_t i = from; i < blocks.size(); ++i)
        for (const PeerRecord& r : blocks[i].records)
            EXPECT_FALSE(r.offset >= 0x1000000 && r.offset <= 0x10000FF && !r.IsRead())
                << "record type " << r.type << " at " << std::hex << r.offset << " left the PC";
}

// After acting on the server's shutdown word the client keeps away for 18 s: the server is going.
TEST_F(KovelonFaults, NoReconnectionFor18sAfterAShutdownAction)
{
    instance = 54;
    port = 18454;
    Start("AllowShutdown=AppOnly\r\n");
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(WaitUntil([&] { return peer.Sequence() > 0; }, 5000));
    const DWORD acted = GetTickCount();
    ASSERT_TRUE(peer.SendEvent(0xABCD, 0));
    ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Shutdown request received! (param=ABCD)"); }, 5000)) << Log();
    peer.Close();
    // Without the hold a new attempt came within about a second.
    EXPECT_FALSE(peer.WaitConnections(2, 15000)) << "reconnected " << (GetTickCount() - acted) << " ms after the action";
    ASSERT_TRUE(peer.WaitConnections(2, 10000)) << "never reconnected";
    EXPECT_GE(GetTickCount() - acted, 17000u);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
