// Flight and plan files through the real Kovelon: each hot key's dialog answered as a user would,
// and the write records the test peer receives, decoded here from their bytes; nothing while the
// server is away; a hot key another program holds.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/client_input/flight_dialog_driver.h"
#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr int kInstance = 69;
constexpr int kSaveKey = 1119;   // Shift+F8
constexpr int kLoadKey = 1120;   // Shift+F9
constexpr int kPlanKey = 2121;   // Ctrl+F10
constexpr int kCloseKey = 3122;  // Ctrl+Shift+F11

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A write record as it crossed the network: type 2, offset, size, then the bytes.
struct Write {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
};

bool DecodeWrite(const PeerRecord& r, Write* w)
{
    if (r.raw.size() < 12 || U32(r.raw, 0) != 2 || r.raw.size() != 12 + static_cast<size_t>(U32(r.raw, 8)))
        return false;
    w->offset = U32(r.raw, 4);
    w->bytes.assign(r.raw.begin() + 12, r.raw.end());
    return true;
}

std::vector<uint8_t> Text(const std::string& s)
{
    std::vector<uint8_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

struct TitleCount {
    const char* title;
    int n;
};

// A named CALLBACK: a lambda does not convert to the 32-bit stdcall procedure type.
BOOL CALLBACK CountTitle(HWND w, LPARAM p)
{
    auto& seen = *reinterpret_cast<TitleCount*>(p);
    char text[128] = {};
    GetWindowTextA(w, text, sizeof text);
    if (std::strcmp(text, seen.title) == 0)
        ++seen.n;
    return TRUE;
}

int DialogCount(const char* title)
{
    TitleCount c{title, 0};
    EnumWindows(CountTitle, reinterpret_cast<LPARAM>(&c));
    return c.n;
}

class FlightFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = wintest::ExeFolder() + "kvflt_" + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        flights = folder + "Flights";
        CreateDirectoryA(folder.c_str(), nullptr);
        CreateDirectoryA(flights.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        // A dialog left open by a failed step would hold the close: cancel it first.
        for (const char* t : {"Kovenet Flight Saving Facility", "Kovenet Flight Loading Facility",
                              "Kovenet Plan Loading Facility"})
            if (HWND d = wintest::FindDialog(t))
                PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        peer.Stop();
        if (holder) {
            UnregisterHotKey(holder, kPlanKey);
            DestroyWindow(holder);
        }
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        for (const char* f : {"Old.FLT", "EGLL.PLN", "My test.flt"})
            DeleteFileA((flights + "\\" + f).c_str());
        RemoveDirectoryA(flights.c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    HWND Window() const { return FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr); }

    bool StartPeer(uint16_t port)
    {
        PeerOptions o;
        o.port = port;
        std::string error;
        if (!peer.Start(o, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        peer.SetAutoServe(true);
        return true;
    }

    // The four keys in a folder of the test's own.
    std::string KeyLines() const
    {
        std::ostringstream u;
        u << "SaveFlight=" << kSaveKey << "\r\nLoadFlight=" << kLoadKey << "\r\nLoadPlan=" << kPlanKey
          << "\r\nCloseSession=" << kCloseKey << "\r\nFlightsPath=" << flights << "\r\n";
        return u.str();
    }

    // Kovelon with its [Config] for the peer and these [User] lines.
    void StartKovelon(uint16_t port, const std::string& user)
    {
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\n[User]\r\nLog=Yes\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(WaitUntil([&] { return Window() != nullptr; }, 20000)) << "no Kovelon window";
    }

    // Connected, and the server has sent data: the hot keys act from then on.
    void ServerSends()
    {
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Connection made okay!") && peer.BlockCount() > 0; }, 10000));
        ASSERT_TRUE(peer.SendData({DataItem{0x4500, {1}, DataForm::Standard}}));
        Sleep(300);
    }

    // Presses the hot key, answers its dialog with `name`, and returns the write the peer got.
    Write Press(int key, const char* title, const std::string& name)
    {
        const size_t from = peer.BlockCount();
        PostMessageA(Window(), WM_HOTKEY, static_cast<WPARAM>(key), 0);
        if (title) {
            EXPECT_TRUE(wintest::AnswerFileDialog(title, name, 15000)) << title << ": no dialog came";
        }
        Write got;
        const int at = peer.WaitForRecord(
            from,
            [&](const PeerRecord& r) {
                Write w;
                if (!DecodeWrite(r, &w) || (w.offset != 0x3F00 && w.offset != 0x0130 && w.offset != 0x3320))
                    return false;
                got = w;
                return true;
            },
            10000);
        EXPECT_GE(at, 0) << key << ": no write reached the server";
        return got;
    }

    // Writes of this feature among the blocks from `from` on.
    int FileWrites(size_t from)
    {
        int n = 0;
        const std::vector<PeerBlock> blocks = peer.Blocks();
        for (size_t i = from; i < blocks.size(); ++i)
            for (const PeerRecord& r : blocks[i].records) {
                Write w;
                if (DecodeWrite(r, &w) && (w.offset == 0x3F00 || w.offset == 0x0130 || w.offset == 0x3320))
                    ++n;
            }
        return n;
    }

    std::string folder;
    std::string flights;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    HWND holder = nullptr;
};

// The example of docs/settings.md as it stands, with its folder C:\\Flights.
TEST_F(FlightFiles, EachHotKeyOfTheSettingsExampleSendsItsRecord)
{
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    const size_t marker = doc.find("<!-- flights-example -->");
    ASSERT_NE(marker, std::string::npos);
    const size_t begin = doc.find("```ini\n", marker);
    const size_t end = doc.find("```", begin + 7);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string example = doc.substr(begin + 7, end - begin - 7);
    ASSERT_EQ(example.rfind("[User]\n", 0), 0u) << example;
    example.erase(0, 7);  // the fixture writes [User] after its [Config]
    ASSERT_TRUE(Contains(example, "FlightsPath=C:\\Flights\n")) << example;
    flights = "C:\\Flights";
    CreateDirectoryA(flights.c_str(), nullptr);

    wintest::WriteText(flights + "\\Old.FLT", "[Main]\r\n");
    wintest::WriteText(flights + "\\EGLL.PLN", "[flightplan]\r\n");
    ASSERT_TRUE(StartPeer(0));
    StartKovelon(peer.Port(), example);
    ServerSends();

    Write save = Press(kSaveKey, "Kovenet Flight Saving Facility", "My test.flt");
    EXPECT_EQ(save.offset, 0x3F00u);
    std::vector<uint8_t> expected = {0x01, 0x01, 0x00, 0x00};
    for (const std::string& t : {std::string("My test.flt"), std::string("Saved by Kovenet by user option")}) {
        const std::vector<uint8_t> b = Text(t);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(save.bytes, expected);

    Write load = Press(kLoadKey, "Kovenet Flight Loading Facility", "Old.FLT");
    EXPECT_EQ(load.offset, 0x3F00u);
    expected = {0, 0, 0, 0};
    const std::vector<uint8_t> path = Text(flights + "\\Old.FLT");
    expected.insert(expected.end(), path.begin(), path.end());
    EXPECT_EQ(std::string(load.bytes.begin(), load.bytes.end()), std::string(expected.begin(), expected.end()));

    Write plan = Press(kPlanKey, "Kovenet Plan Loading Facility", "EGLL.PLN");
    EXPECT_EQ(plan.offset, 0x0130u);
    EXPECT_EQ(std::string(plan.bytes.begin(), plan.bytes.end()), flights + "\\EGLL.PLN" + '\0');

    Write close = Press(kCloseKey, nullptr, "");
    EXPECT_EQ(close.offset, 0x3320u);
    EXPECT_EQ(close.bytes, (std::vector<uint8_t>{0xCD, 0xAB}));
    // Repeated lines are written once.
    EXPECT_TRUE(Contains(Log(), "LoadSave block sent")) << Log();

    // A cancelled dialog sends nothing.
    const size_t from = peer.BlockCount();
    PostMessageA(Window(), WM_HOTKEY, kSaveKey, 0);
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = wintest::FindDialog("Kovenet Flight Saving Facility")) != nullptr; }, 15000));
    // While it is open, further presses bring no second dialog.
    PostMessageA(Window(), WM_HOTKEY, kSaveKey, 0);
    PostMessageA(Window(), WM_HOTKEY, kLoadKey, 0);
    Sleep(1500);
    EXPECT_EQ(DialogCount("Kovenet Flight Saving Facility"), 1);
    EXPECT_EQ(wintest::FindDialog("Kovenet Flight Loading Facility"), nullptr);
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(WaitUntil([&] { return wintest::FindDialog("Kovenet Flight Saving Facility") == nullptr; }, 10000));
    Sleep(1000);
    EXPECT_EQ(FileWrites(from), 0);
}

TEST_F(FlightFiles, NothingWhileTheServerIsAwayAndAHeldKeyIsLogged)
{
    // Another program holds Ctrl+F10 before Kovelon starts.
    holder = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(RegisterHotKey(holder, kPlanKey, MOD_CONTROL, 121));
    ASSERT_TRUE(StartPeer(0));
    const uint16_t port = peer.Port();
    StartKovelon(port, KeyLines());
    ServerSends();
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "!! ERROR: couldn't set requested Load plan hot key"); }, 5000))
        << Log();

    // The server goes away: the keys are taken, but neither dialogs nor writes follow, not even
    // once the server is back.
    peer.Stop();
    char title[256] = {};
    ASSERT_TRUE(WaitUntil([&] {
        GetWindowTextA(Window(), title, sizeof title);
        return Contains(title, "Waiting for a connection");
    }, 15000)) << title;
    for (int key : {kCloseKey, kSaveKey, kLoadKey})
        PostMessageA(Window(), WM_HOTKEY, static_cast<WPARAM>(key), 0);
    Sleep(1500);
    for (const char* t : {"Kovenet Flight Saving Facility", "Kovenet Flight Loading Facility"})
        EXPECT_EQ(wintest::FindDialog(t), nullptr) << t << " came while disconnected";

    ASSERT_TRUE(StartPeer(port));
    ASSERT_TRUE(peer.WaitConnections(1, 30000)) << "Kovelon never came back";
    Sleep(2000);
    EXPECT_EQ(FileWrites(0), 0) << "a write made while disconnected reached the server";

    // The held key is no longer Kovelon's: it shows no dialog.
    ASSERT_TRUE(peer.SendData({DataItem{0x4500, {1}, DataForm::Standard}}));
    Sleep(300);
    PostMessageA(Window(), WM_HOTKEY, kPlanKey, 0);
    Sleep(1500);
    EXPECT_EQ(wintest::FindDialog("Kovenet Plan Loading Facility"), nullptr);
    EXPECT_EQ(FileWrites(0), 0);
}

}  // namespace
