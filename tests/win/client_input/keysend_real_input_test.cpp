// Key sends typed as real keyboard input (UseSendInput=Yes) through the real Kovelon, on a display
// that has input: the test peer writes the server's key-send ring, a kvsink program started and
// focused by key sends writes down the keys it gets, and a low-level keyboard hook here tells
// typed keys (marked injected) from posted messages (which no hook sees).
//
// Needs a desktop with a real display driver: tests/win/client_input/real_input_x11 runs this
// program on a virtual X display; elsewhere the test is skipped.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr int kInstance = 62;

std::vector<std::string> KeyLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("key ", 0) == 0)
            lines.push_back(line);
    return lines;
}

std::string KeyLine(UINT msg, UINT vk, UINT scan, bool extended, bool release)
{
    char text[64];
    std::snprintf(text, sizeof text, "key %03X %u %08X", msg, vk,
                  (scan << 16) | 1u | (extended ? 0x01000000u : 0u) | (release ? 0xC0000000u : 0u));
    return text;
}

// What reached the low-level keyboard hook: only real input passes through it.
struct HookRecord {
    std::mutex lock;
    std::vector<std::string> keys;  // "down 65 injected", "up 16 injected"
};
HookRecord hookRecord;

LRESULT CALLBACK KeyboardHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION) {
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        std::string line = (k->flags & LLKHF_UP) ? "up " : "down ";
        line += std::to_string(k->vkCode);
        if (k->flags & LLKHF_INJECTED)
            line += " injected";
        std::lock_guard<std::mutex> hold(hookRecord.lock);
        hookRecord.keys.push_back(line);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The hook lives on a thread of its own that pumps messages, as low-level hooks need.
class HookThread {
public:
    bool Start()
    {
        thread_ = std::thread([this] {
            threadId_ = GetCurrentThreadId();
            HHOOK hook = SetWindowsHookExA(WH_KEYBOARD_LL, KeyboardHook, GetModuleHandleA(nullptr), 0);
            installed_ = hook != nullptr;
            ready_ = true;
            MSG m;
            while (hook && GetMessageA(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            if (hook)
                UnhookWindowsHookEx(hook);
        });
        WaitUntil([this] { return ready_.load(); }, 5000);
        return installed_;
    }
    void Stop()
    {
        if (!thread_.joinable())
            return;
        if (ready_)
            PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    ~HookThread() { Stop(); }

private:
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> ready_{false};
    std::atomic<bool> installed_{false};
};

class RealInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("KOVENET_X11");
        if (!display || std::string(display) != "1")
            GTEST_SKIP() << "no display with input (tests/win/client_input/real_input_x11 runs this under Xvfb)";
        folder = wintest::ExeFolder() + "kvreal_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvsink.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        ASSERT_TRUE(hook.Start()) << "no low-level keyboard hook: " << GetLastError();
    }

    void TearDown() override
    {
        if (folder.empty())
            return;
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        // The sink was started by Kovelon, no child of ours: ended through its window.
        wintest::CloseWindowsOfClass("KvRun");
        hook.Stop();
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n---- run.log ----\n%s\n", Log().c_str(), Sink().c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvsink.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                                       "run.log"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    std::string Sink() const { return wintest::SlurpShared(folder + "run.log"); }

    void Start(const std::string& user)
    {
        PeerOptions o;  // any free loopback port
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        const uint16_t port = peer.Port();
        peer.SetImage(0x330F, RingBytes());
        peer.SetAutoServe(true);
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\n"
          << "[User]\r\nLog=KEYSEND\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Connection made okay!"); }, 10000));
        ASSERT_GE(peer.WaitForRecord(0, [](const PeerRecord& r) { return r.IsRead() && r.offset == 0x330F; }, 10000),
                  0);
        Sleep(500);
    }

    std::vector<uint8_t> RingBytes() const
    {
        std::vector<uint8_t> b(1, counter);
        b.insert(b.end(), ring.begin(), ring.end());
        return b;
    }

    void Send(uint8_t number)
    {
        ring[static_cast<size_t>(counter & 15)] = number;
        ++counter;
        peer.SetImage(0x330F, RingBytes());
        ASSERT_TRUE(WaitUntil([&] { return peer.SendData({DataItem{0x330F, RingBytes(), DataForm::Standard}}); }, 10000));
    }

    std::vector<std::string> HookKeys()
    {
        std::lock_guard<std::mutex> hold(hookRecord.lock);
        return hookRecord.keys;
    }
    void ClearHookKeys()
    {
        std::lock_guard<std::mutex> hold(hookRecord.lock);
        hookRecord.keys.clear();
    }

    std::string folder;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    HookThread hook;
    uint8_t counter = 0x30;
    std::vector<uint8_t> ring = std::vector<uint8_t>(16, 0);
};

// A program started and focused by key sends gets keys typed into it: a definition without a
// window part goes, as real input, to whichever window has the focus.
TEST_F(RealInput, KeysWithoutAWindowAreTypedIntoTheFocusedProgram)
{
    Start("UseSendInput=Yes\r\n"
          "RunKey1=kvsink.exe KvRun run.log \"Run Sink\"\r\n"
          "KeySend20=RUNKEY1\r\n"
          "KeySend24=FOCUS,RUNKEY1\r\n"
          "KeySend1=65\r\n"
          "KeySend2=66,1\r\n"
          "KeySend3=34\r\n");
    Send(20);
    ASSERT_TRUE(WaitUntil([&] { return Contains(Sink(), "ready ") && FindWindowA("KvRun", nullptr); }, 10000))
        << "RUN started nothing";
    HWND w = FindWindowA("KvRun", nullptr);
    ASSERT_NE(w, nullptr);
    // A new program's window comes up in front by itself: another window is put there first, so
    // that it is FOCUS that brings the sink back.
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KvElsewhere";
    RegisterClassA(&wc);
    HWND elsewhere = CreateWindowExA(0, "KvElsewhere", "Elsewhere", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300, 200,
                                     100, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(elsewhere, nullptr);
    SetForegroundWindow(elsewhere);
    const bool movedAway = WaitUntil([&] { return GetForegroundWindow() == elsewhere; }, 5000);
    Send(24);
    const bool focused = WaitUntil([&] { return GetForegroundWindow() == w; }, 5000);
    DestroyWindow(elsewhere);
    ASSERT_TRUE(movedAway) << "the sink kept the focus";
    ASSERT_TRUE(focused) << "FOCUS did not bring the sink up";

    const UINT a = MapVirtualKeyA('A', 0);
    const UINT b = MapVirtualKeyA('B', 0);
    const UINT next = MapVirtualKeyA(VK_NEXT, 0);
    const UINT shift = MapVirtualKeyA(VK_SHIFT, 0);
    struct Case {
        const char* what;
        uint8_t number;
        std::vector<std::string> lines;  // in the sink's log
        std::vector<std::string> hooked;  // through the low-level hook
    };
    const Case cases[] = {
        {"plain A", 1, {KeyLine(0x100, 65, a, false, false), KeyLine(0x101, 65, a, false, true)},
         {"down 65 injected", "up 65 injected"}},
        {"shift B", 2,
         {KeyLine(0x100, 16, shift, false, false), KeyLine(0x100, 66, b, false, false),
          KeyLine(0x101, 66, b, false, true), KeyLine(0x101, 16, shift, false, true)},
         {"down 16 injected", "down 66 injected", "up 66 injected", "up 16 injected"}},
        // Typed with the extended-key flag, which the window sees in bit 24.
        {"page down", 3, {KeyLine(0x100, 34, next, true, false), KeyLine(0x101, 34, next, true, true)},
         {"down 34 injected", "up 34 injected"}},
    };
    for (const Case& c : cases) {
        ClearHookKeys();
        const size_t before = KeyLines(Sink()).size();
        Send(c.number);
        ASSERT_TRUE(WaitUntil([&] { return KeyLines(Sink()).size() >= before + c.lines.size(); }, 5000))
            << c.what << ": the focused program got no keys";
        Sleep(300);  // nothing more arrives
        const std::vector<std::string> all = KeyLines(Sink());
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.lines) << c.what;
        EXPECT_EQ(HookKeys(), c.hooked) << c.what << ": not typed as real input";
    }
    EXPECT_TRUE(Contains(Log(), "SendInput used for KeyHook action 1"));
    EXPECT_TRUE(Contains(Log(), "KEYDOWN sent to Window"));
}

}  // namespace
