// Keyboards and action keys through the real Kovelon against the test peer: the [Keyboards]
// numbering of the one keyboard Wine has, the TSR checklist keys with their pulses and CDU words
// as the peer receives them, and the action request thread's order seen by a kvsink window.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

// Written as ClassInstance, and also used to derive the main window's class name for FindWindowA
// and EndProgram.
constexpr int kInstance = 63;

class Keyboards : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name, process id and tick count keep folders apart across tests and parallel
        // runs.
        folder = wintest::ExeFolder() + "kvkbd_" + name + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvsink.exe", folder));
        // A class of its own: the key-send tests' sinks may run at the same time.
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        // Kovelon is ended before the peer stops, and the logs are printed only after a failure.
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        wintest::EndProgram(sink, "", 3000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n---- sink.log ----\n%s\n", Log().c_str(),
                        wintest::SlurpShared(folder + "sink.log").c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvsink.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                                       "sink.log"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }

    void Start(const std::string& config, const std::string& user)
    {
        std::string error;
        ASSERT_TRUE(peer.Start(PeerOptions{}, &error)) << error;
        const uint16_t port = peer.Port();
        // 17 zero bytes at 0x330F serve as an empty action ring until a test writes one.
        peer.SetImage(0x330F, std::vector<uint8_t>(17, 0));
        peer.SetAutoServe(true);
        std::ostringstream f;
        // Port2 is kept 200 away from the peer's port, moving down near the top of the range so it
        // stays a valid port.
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\n"
          << config << "[User]\r\nLog=KEYS\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Connection made okay!"); }, 10000));
        // Waits for Kovelon's first read of the ring, so it is polling before the test acts.
        ASSERT_GE(peer.WaitForRecord(0, [](const PeerRecord& r) { return r.IsRead() && r.offset == 0x330F; }, 10000),
                  0);
        // A settle time after that first read, before the test starts sending.
        Sleep(700);
    }

    // The values written to offset..offset+size-1 by Kovelon since block `from`, in order.
    std::vector<unsigned> Writes(size_t from, uint32_t offset, uint32_t size)
    {
        std::vector<unsigned> values;
        const std::vector<PeerBlock> blocks = peer.Blocks();
        for (size_t i = from; i < blocks.size(); ++i)
            for (const PeerRecord& r : blocks[i].records)
                if (!r.IsRead() && r.offset == offset && r.size == size && r.data.size() >= size)
                    values.push_back(size == 1 ? r.data[0] : r.data[0] | r.data[1] << 8);
        return values;
    }

    // Found by the class derived from kInstance, so another Kovelon running elsewhere is not hit.
    HWND Main() const { return FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr); }

    std::string folder;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    PROCESS_INFORMATION sink{};
};

// The keyboards example of docs/settings.md as it stands: its [User] lines.
std::string KeyboardsExample()
{
    // Wine maps Z: to the host root, so the source tree's docs are read in place.
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    const size_t marker = doc.find("<!-- keyboards-example -->");
    const size_t begin = doc.find("```ini\n", marker);
    const size_t end = doc.find("```", begin + 7);
    // Any missing marker or fence gives an empty string, which the caller's Contains check then
    // rejects.
    if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return {};
    std::string example = doc.substr(begin + 7, end - begin - 7);
    if (example.rfind("[User]\n", 0) != 0)
        return {};
    // Removes the 7 characters of "[User]\n".
    example.erase(0, 7);  // the fixture writes [User] after its [Config]
    std::string crlf;
    // Converts to CRLF, the line ending the rest of the written ini uses.
    for (char c : example)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

TEST_F(Keyboards, CduKeyboardIsNumberedAndChecklistKeysReachTheServer)
{
    const std::string example = KeyboardsExample();
    // Fails early if the example no longer sets KeyboardCDU=1, which the cases rely on.
    ASSERT_TRUE(Contains(example, "KeyboardCDU=1")) << example;
    Start("", example);
    // Wine's one keyboard takes number 1, written for later runs.
    const std::string ini = wintest::SlurpShared(folder + "Kovelon.ini");
    EXPECT_TRUE(Contains(ini, "[Keyboards]")) << ini;
    EXPECT_TRUE(Contains(ini, "\n1=")) << ini;
    // The ini must list exactly one keyboard.
    EXPECT_FALSE(Contains(ini, "\n2=")) << ini;  // Wine has no second keyboard
    ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Okay, registered hotkeys for use with TSR checklist"); }, 5000));

    struct Case {
        const char* what;
        uint8_t panel;        // byte 0x6DCE
        uint8_t cdu;          // low byte of 0x5404
        int hotKey;
        uint32_t offset;
        uint32_t size;
        std::vector<unsigned> values;
    };
    const Case cases[] = {
        {"checklist panel: page down pulses bit 1", 1, 0, 0xBAD1, 0x6DB3, 1, {2, 0}},
        {"checklist panel: delete sets 8", 1, 0, 0xBAD4, 0x6DB3, 1, {8}},
        {"CDU running: page up as the CDU word", 0, 1, 0xBAD0, 0x5428, 2, {0x0021}},
        {"CDU running: enter, toggled", 0, 1, 0xBAD2, 0x5428, 2, {0x800D}},
    };
    for (const Case& c : cases) {
        // Retried until the peer accepts the data, since sending can fail while Kovelon is between
        // polls.
        ASSERT_TRUE(WaitUntil([&] {
            return peer.SendData({DataItem{0x6DCE, {c.panel}, DataForm::Standard},
                                  DataItem{0x5404, {c.cdu, 0}, DataForm::Standard}});
        }, 5000));
        Sleep(300);
        // Counting from here keeps writes from before the hotkey out of the comparison.
        const size_t from = peer.BlockCount();
        // Posts the hotkey id directly to the main window instead of pressing real keys.
        PostMessageA(Main(), WM_HOTKEY, static_cast<WPARAM>(c.hotKey), 0);
        EXPECT_TRUE(WaitUntil([&] { return Writes(from, c.offset, c.size).size() >= c.values.size(); }, 5000))
            << c.what;
        // Waits out the pulse so its closing write, such as the 0 after 2, is recorded too.
        Sleep(600);  // the pulse's end
        const std::vector<unsigned> got = Writes(from, c.offset, c.size);
        ASSERT_GE(got.size(), c.values.size()) << c.what;
        // Only the first writes are compared, so later repeats do not fail the case.
        EXPECT_EQ(std::vector<unsigned>(got.begin(), got.begin() + static_cast<long>(c.values.size())), c.values)
            << c.what;
    }
    EXPECT_TRUE(Contains(Log(), "To CDU via 5428: 0021"));
    EXPECT_TRUE(Contains(Log(), "To CDU via 5428: 800D"));
}

TEST_F(Keyboards, ActionThreadPerformsKeySendsInOrder)
{
    // The arguments are the window class, the log file and the window title.
    ASSERT_TRUE(wintest::StartProgram("\"" + folder + "kvsink.exe\" KvFifoSink sink.log \"Fifo Sink\"", folder.c_str(),
                                      &sink));
    ASSERT_TRUE(WaitUntil([&] { return FindWindowA("KvFifoSink", nullptr) != nullptr; }, 10000));
    // Four entries: two keystrokes to the sink around two broadcasts.
    Start("ActionKeyThread=Yes\r\n",
          "KeySend1=65,0,KvFifoSink\r\nKeySend2=PVTON\r\nKeySend3=RWON\r\nKeySend4=66,0,KvFifoSink\r\n");
    EXPECT_TRUE(Contains(Log(), "ActionRequest Thread Started"));
    // All four in one ring pass: the broadcasts wait for the first keystroke action to end.
    std::vector<uint8_t> ring(17, 0);
    // The first byte is the count; the next four ask for KeySend1 to KeySend4.
    ring[0] = 4;
    for (uint8_t i = 0; i < 4; ++i)
        ring[1u + i] = static_cast<uint8_t>(i + 1);
    peer.SetImage(0x330F, ring);
    ASSERT_TRUE(WaitUntil([&] { return peer.SendData({DataItem{0x330F, ring, DataForm::Standard}}); }, 10000));

    auto events = [&] {
        std::vector<std::string> lines;
        std::istringstream in(wintest::SlurpShared(folder + "sink.log"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("key ", 0) == 0 || line.rfind("reg ", 0) == 0)
                lines.push_back(line.substr(0, line.rfind(' ')));  // without lParam
        return lines;
    };
    // Two keystrokes of 2 lines each plus 3 broadcast lines make 7.
    ASSERT_TRUE(WaitUntil([&] { return events().size() >= 7; }, 15000));
    EXPECT_EQ(events(), (std::vector<std::string>{"key 100 65", "key 101 65", "reg SBPrivVoice Start Record 0",
                                                  "reg 5x5 Keys Start Record 0", "reg RW Keys Start Record 88",
                                                  "key 100 66", "key 101 66"}));
}

}  // namespace
