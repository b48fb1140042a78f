// Buttons through the real Kovelon: scripted joysticks and ButtonKeys reach the test peer as the
// server would receive them.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"
#include "wire/le.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr int kInstance = 63;
constexpr UINT kMsgTestJoystick = WM_APP + 0x7F4;  // client/app/README.md

class Buttons : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = wintest::ExeFolder() + "kvbuttons_" + name + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    std::string Ini() const { return wintest::SlurpShared(folder + "Kovelon.ini"); }

    void Start(const std::string& config, const std::string& sections)
    {
        PeerOptions o;
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        const uint16_t port = peer.Port();
        peer.SetAutoServe(true);
        // Kovelon reads the virtual buttons again and again; the answers must hold what it wrote.
        peer.SetKeepWrites(true);
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\n"
          << config << "[User]\r\nLog=Yes\r\n"
          << sections;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Connection made okay!"); }, 10000));
        window = FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr);
        ASSERT_NE(window, nullptr);
    }

    // The data of the next write at `offset` from block `from` on.
    std::vector<uint8_t> NextWrite(size_t& from, uint32_t offset)
    {
        PeerBlock b;
        const int at = peer.WaitForRecord(
            from, [&](const PeerRecord& r) { return r.type == 2 && r.offset == offset; }, 10000, &b);
        if (at < 0)
            return {};
        from = static_cast<size_t>(at) + 1;
        for (const PeerRecord& r : b.records)
            if (r.type == 2 && r.offset == offset)
                return r.data;
        return {};
    }

    void Joystick(int index, uint32_t pov, uint32_t buttons, bool present = true)
    {
        PostMessageA(window, kMsgTestJoystick, static_cast<WPARAM>(index | (present ? 0 : 0x100) | (pov << 16)),
                     static_cast<LPARAM>(buttons));
    }

    std::string folder;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    HWND window = nullptr;
};

// {0, hats..., words of joysticks 0 to n}
std::vector<uint8_t> Record(std::vector<uint8_t> hats, std::vector<uint32_t> words)
{
    std::vector<uint8_t> r(4, 0);
    hats.resize(16, 0);
    r.insert(r.end(), hats.begin(), hats.end());
    for (uint32_t w : words) {
        uint8_t b[4];
        kovenet::wire::StoreU32(b, w);
        r.insert(r.end(), b, b + 4);
    }
    return r;
}

TEST_F(Buttons, ScriptedJoystickChangesReachThePeer)
{
    Start("ButtonScanInterval=20\r\n", "");
    ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Button Thread Started"); }, 5000));
    // Without ButtonKeys the base-data request does not read the virtual buttons.
    EXPECT_LT(peer.WaitForRecord(0, [](const PeerRecord& r) { return r.IsRead() && r.offset == 0x3340; }, 100), 0);
    size_t from = peer.BlockCount();
    struct Step {
        const char* what;
        int index;
        uint32_t pov;
        uint32_t buttons;
        std::vector<uint8_t> record;
    } steps[] = {
        {"button 1 on joystick 2", 2, 0xFFFF, 0x1, Record({}, {0, 0, 1})},
        {"hat of joystick 3 only", 3, 9000, 0, Record({0, 0, 0, 34}, {0})},
        {"button 32 on joystick 0", 0, 0xFFFF, 0x80000000u, Record({0, 0, 0, 34}, {0x80000000u})},
        {"hat centred, button 1 off", 3, 0xFFFF, 0, Record({}, {0x80000000u})},
    };
    for (const Step& s : steps) {
        Joystick(s.index, s.pov, s.buttons);
        EXPECT_EQ(NextWrite(from, 0x8000), s.record) << s.what;
    }
    EXPECT_TRUE(Contains(Log(), "Button change block sent"));
    EXPECT_TRUE(Contains(Log(), "Sending Button Changes ..."));
}

TEST_F(Buttons, ButtonKeysSetVirtualButtonBits)
{
    // The example of docs/settings.md as it stands, plus an older bare key and one without a key code.
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    const size_t marker = doc.find("<!-- buttonkeys-example -->");
    ASSERT_NE(marker, std::string::npos);
    const size_t begin = doc.find("```ini\n", marker);
    const size_t end = doc.find("```", begin + 7);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string example;
    for (char c : doc.substr(begin + 7, end - begin - 7))
        example += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Start("ButtonScanInterval=0\r\n", example + "12=68,2\r\nT7=0\r\n");
    // The base data asks for the virtual buttons; the older key was moved.
    EXPECT_GE(peer.WaitForRecord(0, [](const PeerRecord& r) { return r.IsRead() && r.offset == 0x3340 && r.size == 36; },
                                 5000),
              0);
    EXPECT_TRUE(Contains(Ini(), "T12=68,2"));
    EXPECT_FALSE(Contains(Log(), "Button Thread Started"));
    // Its answer (the bytes as they were) must be in Kovelon's store before the first key, or it
    // lands on top of that key's byte.
    Sleep(1500);
    size_t from = peer.BlockCount();
    const struct {
        int id;
        uint8_t value;
    } steps[] = {{10005, 0x20}, {20006, 0x60}, {10005, 0x40}, {30006, 0x00}, {10012, 0x10}};
    for (const auto& s : steps) {
        PostMessageA(window, WM_HOTKEY, static_cast<WPARAM>(s.id), 0);
        const uint32_t offset = 0x3340 + static_cast<uint32_t>((s.id % 10000) >> 3);
        EXPECT_EQ(NextWrite(from, offset), std::vector<uint8_t>{s.value}) << s.id;
        // A read answered just before the write arrived may still be on its way back.
        Sleep(300);
    }
    EXPECT_TRUE(Contains(Log(), "Buttonkey block sent"));
}

// The ButtonScreen by window messages (nothing is drawn under the null driver): touches, paging and
// the scripts' commands reach the server as virtual-button bytes.
TEST_F(Buttons, ButtonScreenTouchesAndCommands)
{
    std::string cells;
    for (int k = 2; k < 20; ++k)
        cells += std::to_string(k) + "=B\"K" + std::to_string(k) + "\"\r\n";
    Start("ButtonScanInterval=0\r\n",
          "ButtonScreen=Yes\r\n[ButtonScreen]\r\nSize=4,3\r\n0=B\"Push\"\r\n1=2TN\"Tog\"\r\n" + cells);
    RECT rc{};
    ASSERT_TRUE(GetClientRect(window, &rc));
    const int cw = rc.right / 4, ch = rc.bottom / 3;
    ASSERT_GT(cw, 0);
    ASSERT_GT(ch, 0);
    auto at = [&](int column, int row) { return MAKELPARAM(column * cw + cw / 2, row * ch + ch / 2); };
    auto send = [&](UINT msg, WPARAM w, LPARAM l) {
        DWORD_PTR result = 0;
        EXPECT_NE(SendMessageTimeoutA(window, msg, w, l, SMTO_ABORTIFHUNG, 5000, &result), 0);
        return result;
    };
    size_t from = peer.BlockCount();
    // Push button 0: on at the press, off at the release.
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(0, 0));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x01});
    send(WM_LBUTTONUP, 0, at(0, 0));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x00});
    // Toggle button 1 starts on: off, then on again; its release sends nothing.
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(1, 0));
    send(WM_LBUTTONUP, 0, at(1, 0));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x00});
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(1, 0));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x02});
    // A push button let go by sliding off it.
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(2, 0));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x06});
    send(WM_MOUSEMOVE, MK_LBUTTON, at(3, 1));
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x02});
    // The scripts' forms: SetBtnState sends, SetBtnStateOnly only repaints; colours answer 1.
    EXPECT_EQ(send(WM_COMMAND, 0x80000001u, static_cast<LPARAM>(0x80000000u)), 1u);
    EXPECT_EQ(NextWrite(from, 0x3340), std::vector<uint8_t>{0x00});
    EXPECT_EQ(send(WM_COMMAND, 0x80000001u, static_cast<LPARAM>(0xFE000000u)), 1u);
    EXPECT_LT(peer.WaitForRecord(from, [](const PeerRecord& r) { return r.type == 2 && r.offset == 0x3340; }, 300), 0);
    EXPECT_EQ(send(WM_COMMAND, 0x80000000u, static_cast<LPARAM>(0xFF000000u)), 0u);  // a push button
    EXPECT_EQ(send(WM_COMMAND, 0x80000000u, 0x00204080), 1u);
    EXPECT_EQ(send(WM_COMMAND, 0x80000000u + 288, 0x00204080), 0u);
    // NEXT (the last cell of page 0): button 0 is then off the page, button 10 on it.
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(3, 2));
    send(WM_LBUTTONUP, 0, at(3, 2));
    EXPECT_EQ(send(WM_COMMAND, 0x80000000u, 0x00204080), 0u);
    EXPECT_EQ(send(WM_COMMAND, 0x8000000Au, 0x00204080), 1u);
    // Button 10 is the first cell of page 1.
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(0, 0));
    EXPECT_EQ(NextWrite(from, 0x3341), std::vector<uint8_t>{0x04});
    send(WM_LBUTTONUP, 0, at(0, 0));
    EXPECT_EQ(NextWrite(from, 0x3341), std::vector<uint8_t>{0x00});
}

}  // namespace
