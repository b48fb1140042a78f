// Key sends through the real Kovelon: the test peer writes the server's key-send ring, message
// sinks (kvsink) write down what reaches their windows.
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

constexpr int kInstance = 61;

std::string KeyLine(UINT msg, UINT vk, UINT scan, bool release)
{
    char text[64];
    std::snprintf(text, sizeof text, "key %03X %u %08X", msg, vk, (scan << 16) | 1u | (release ? 0xC0000000u : 0u));
    return text;
}

int CountOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The lines of a sink log that start with "key", in order.
std::vector<std::string> KeyLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("key ", 0) == 0)
            lines.push_back(line);
    return lines;
}

class KeySends : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process ids come back from run to run under Wine: the tick makes the folder new.
        folder = wintest::ExeFolder() + "kvkeys_" + name + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvsink.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        // Sinks started by Kovelon are no children of ours: end them through their windows, so
        // that none outlives the test.
        for (const char* cls : {"KvRun", "KvSink", "TfrmEFISmain"})
            wintest::CloseWindowsOfClass(cls);
        for (PROCESS_INFORMATION& pi : sinks)
            wintest::EndProgram(pi, "", 3000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n---- sink.log ----\n%s\n", Log().c_str(), Sink("sink.log").c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvsink.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                                       "sink.log", "efis.log", "run.log"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    std::string Sink(const char* file) const { return wintest::SlurpShared(folder + file); }

    void StartSink(const std::string& cls, const std::string& log, const std::string& title)
    {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "kvsink.exe\" " + cls + " " + log + " \"" + title + "\"",
                                          folder.c_str(), &pi));
        sinks.push_back(pi);
        ASSERT_TRUE(WaitUntil([&] { return FindWindowA(cls.c_str(), nullptr) != nullptr; }, 10000)) << cls;
    }

    // Kovelon against the peer, the ring already holding `before` entries when it connects.
    void Start(const std::string& user, const std::vector<uint8_t>& before)
    {
        PeerOptions o;  // any free loopback port
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        port = peer.Port();
        for (uint8_t n : before)
            Put(n);
        peer.SetImage(0x330F, RingBytes());
        peer.SetAutoServe(true);
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200) << "\r\nPollInterval=1000\r\n"
          << "[User]\r\nLog=KEYSEND\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        // Synchronised once the counter has been read and answered.
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Connection made okay!"); }, 10000));
        ASSERT_GE(peer.WaitForRecord(0, [](const PeerRecord& r) { return r.IsRead() && r.offset == 0x330F; }, 10000),
                  0);
        Sleep(500);
    }

    void Put(uint8_t number)
    {
        ring[static_cast<size_t>(counter & 15)] = number;
        ++counter;
    }
    std::vector<uint8_t> RingBytes() const
    {
        std::vector<uint8_t> b(1, counter);
        b.insert(b.end(), ring.begin(), ring.end());
        return b;
    }

    // The server's ring after these numbers: the image answers later reads with the same bytes.
    void Send(const std::vector<uint8_t>& numbers)
    {
        for (uint8_t n : numbers)
            Put(n);
        peer.SetImage(0x330F, RingBytes());
        // Across a reconnection the image carries the entries: a refused send is tried again.
        ASSERT_TRUE(WaitUntil([&] { return peer.SendData({DataItem{0x330F, RingBytes(), DataForm::Standard}}); }, 10000));
    }

    std::string folder;
    uint16_t port = 0;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    std::vector<PROCESS_INFORMATION> sinks;
    uint8_t counter = 0x50;  // any start: only the low four bits count
    std::vector<uint8_t> ring = std::vector<uint8_t>(16, 0);
};

TEST_F(KeySends, RingEntriesPressTheirKeysInTheirWindows)
{
    StartSink("KvSink", "sink.log", "Key Sink");
    StartSink("TfrmEFISmain", "efis.log", "EFIS");
    Start("KeySend1=65,0,KvSink\r\n"
          "KeySend2=65,9,KvSink\r\n"
          "KeySend3=65,16,KvSink\r\n"
          "KeySend4=65,24,KvSink\r\n"
          "KeySend5=65,4,KvSink,Key Sink\r\n"
          "KeySend6=34,3,\"KvSink\",\"Key Sink\"\r\n"
          "KeySend7=65,0,KvSink,Another Title\r\n"
          "KeySend71=66,0,KvSink\r\n"
          "Actions=Server,+Local\r\n",
          {1, 1, 2});
    // What the ring held before the connection is not replayed.
    Sleep(700);
    EXPECT_TRUE(KeyLines(Sink("sink.log")).empty());

    const UINT a = MapVirtualKeyA('A', 0);
    const UINT b = MapVirtualKeyA('B', 0);
    const UINT next = MapVirtualKeyA(VK_NEXT, 0);
    const UINT shift = MapVirtualKeyA(VK_SHIFT, 0);
    const UINT ctrl = MapVirtualKeyA(VK_CONTROL, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> numbers;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"plain", {1}, {KeyLine(0x100, 65, a, false), KeyLine(0x101, 65, a, true)}},
        {"shift 9",
         {2},
         {KeyLine(0x100, 16, shift, false), KeyLine(0x100, 65, a, false), KeyLine(0x101, 65, a, true),
          KeyLine(0x101, 16, shift, true)}},
        {"press only, release only", {3, 4}, {KeyLine(0x100, 65, a, false), KeyLine(0x101, 65, a, true)}},
        {"alt, by class and title",
         {5},
         {KeyLine(0x104, 18, 56, false), KeyLine(0x104, 65, a, false), KeyLine(0x105, 65, a, true),
          KeyLine(0x101, 18, 56, true)}},
        {"quoted class and title, page down with shift and ctrl",
         {6},
         {KeyLine(0x100, 16, shift, false), KeyLine(0x100, 17, ctrl, false), KeyLine(0x100, 34, next, false),
          KeyLine(0x101, 34, next, true), KeyLine(0x101, 16, shift, true), KeyLine(0x101, 17, ctrl, true)}},
        {"a defined number in the EFIS range is performed", {71}, {KeyLine(0x100, 66, b, false), KeyLine(0x101, 66, b, true)}},
    };
    for (const Case& c : cases) {
        const size_t before = KeyLines(Sink("sink.log")).size();
        const DWORD sent = GetTickCount();
        Send(c.numbers);
        ASSERT_TRUE(WaitUntil([&] { return KeyLines(Sink("sink.log")).size() >= before + c.lines.size(); }, 5000))
            << c.what;
        if (c.what == cases[0].what)
            std::printf("first key of a ring entry after %lu ms\n", static_cast<unsigned long>(GetTickCount() - sent));
        Sleep(300);  // nothing more arrives
        const std::vector<std::string> all = KeyLines(Sink("sink.log"));
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.lines) << c.what;
    }

    // A title that does not match: the class's window gets nothing.
    const size_t keys = KeyLines(Sink("sink.log")).size();
    Send({7});
    // Performed all the same: the keys go to the focus window, which is not the sink's.
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "Post/Send input for KeyHook action 7"); }, 5000));
    Sleep(500);
    EXPECT_EQ(KeyLines(Sink("sink.log")).size(), keys);

    // Undefined 70 goes to the EFIS program as (3, 2); (0,5) is 261, PVTON, (0,20) nothing.
    Send({70, 0, 5, 0, 20});
    EXPECT_TRUE(WaitUntil([&] { return Contains(Sink("efis.log"), "efis 3 2"); }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return Contains(Sink("sink.log"), "reg SBPrivVoice Start Record 0 0"); }, 5000));
    Send({0, 1});  // 257, RWON: two broadcasts, the second with 88
    EXPECT_TRUE(WaitUntil([&] { return Contains(Sink("sink.log"), "reg RW Keys Start Record 88 0"); }, 5000));
    EXPECT_TRUE(Contains(Sink("sink.log"), "reg 5x5 Keys Start Record 0 0"));
    Sleep(300);
    EXPECT_EQ(KeyLines(Sink("sink.log")).size(), keys) << "a broadcast or the EFIS command pressed a key";
    EXPECT_EQ(CountOf(Sink("efis.log"), "efis "), 1);

    // The Actions menu's local item performs key send 1.
    HWND main = FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr);
    ASSERT_NE(main, nullptr);
    PostMessageA(main, WM_COMMAND, 0x8080, 0);
    EXPECT_TRUE(WaitUntil([&] { return KeyLines(Sink("sink.log")).size() == keys + 2; }, 5000));
    EXPECT_TRUE(Contains(Log(), "Checked KeySend["));
}

TEST_F(KeySends, RunFocusShowHideAndCloseAProgram)
{
    StartSink("TfrmEFISmain", "efis.log", "EFIS");
    Start("RunKey1=kvsink.exe KvRun run.log \"Run Sink\"\r\n"
          "KeySend20=RUNKEY1\r\n"
          "KeySend21=CLOSEKEY1\r\n"
          "KeySend22=HIDE,RUNKEY1\r\n"
          "KeySend23=SHOW,RUNKEY1\r\n"
          "KeySend24=FOCUS,RUNKEY1\r\n"
          "KeySend25=65,0,RUNKEY1\r\n"
          "EFISkbfocus=Yes\r\n",
          {});
    Send({20});
    ASSERT_TRUE(WaitUntil([&] { return Contains(Sink("run.log"), "ready ") && FindWindowA("KvRun", nullptr); }, 10000))
        << "RUN started nothing: " << Sink("run.log");
    std::string run = Sink("run.log");
    std::string dir = folder.substr(0, folder.size() - 1);
    EXPECT_TRUE(Contains(run, "start dir=" + dir)) << run;
    EXPECT_TRUE(Contains(run, "start cmd=kvsink.exe KvRun run.log \"Run Sink\"")) << run;
    HWND w = FindWindowA("KvRun", nullptr);
    ASSERT_NE(w, nullptr);

    // A window named RUNKEY1 is the program of that slot.
    Send({25});
    EXPECT_TRUE(WaitUntil([&] { return KeyLines(Sink("run.log")).size() == 2; }, 5000));

    // Still running: a second RUN starts nothing, whether within 3 s or after.
    Send({20});
    Sleep(3200);
    Send({20});
    Sleep(700);
    EXPECT_EQ(CountOf(Sink("run.log"), "start cmd="), 1);

    Send({22});
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(w); }, 5000)) << "HIDE";
    Send({23});
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(w) != 0; }, 5000)) << "SHOW";
    Send({24});
    EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == w; }, 5000)) << "FOCUS";

    Send({21});
    EXPECT_TRUE(WaitUntil([&] { return Contains(Sink("run.log"), "close"); }, 5000)) << "CLOSE";
    EXPECT_TRUE(WaitUntil([&] { return FindWindowA("KvRun", nullptr) == nullptr; }, 5000));
    // Within 3000 ms of the close a RUN is refused; after that it starts the program again.
    Send({20});
    Sleep(1000);
    EXPECT_EQ(CountOf(Sink("run.log"), "start cmd="), 1);
    Sleep(2300);
    Send({20});
    EXPECT_TRUE(WaitUntil([&] { return CountOf(Sink("run.log"), "ready ") == 2 && FindWindowA("KvRun", nullptr); }, 10000));

    // EFISkbfocus: the client window's focus changes go to the EFIS program.
    HWND main = FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr);
    ASSERT_NE(main, nullptr);
    PostMessageA(main, WM_SETFOCUS, 0, 0);
    PostMessageA(main, WM_KILLFOCUS, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return Contains(Sink("efis.log"), "efis 1 0"); }, 5000));
    EXPECT_TRUE(Contains(Sink("efis.log"), "efis 1 1\nefis 1 0"));
}

}  // namespace
