// Action keys under Wine: the journal playback procedure called as a plain function, Wine's
// refusal of the hook (the keys are then posted), and the action request thread's order.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/input/win/action_keys_win.h"

namespace kovenet::client::input {
namespace {

constexpr char kSinkClass[] = "KvActionSink";

// A top-level window on a thread of its own that writes down key and registered messages.
class Sink {
public:
    Sink()
    {
        thread_ = std::thread([this] { Run(); });
        while (!ready_.load())
            Sleep(5);
    }
    ~Sink()
    {
        PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND Window() const { return window_; }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    bool WaitLines(size_t n, DWORD ms = 5000)
    {
        for (DWORD waited = 0; waited < ms; waited += 10) {
            if (Lines().size() >= n)
                return true;
            Sleep(10);
        }
        return false;
    }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<Sink*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        char text[300] = {};
        if (self && msg >= WM_KEYDOWN && msg <= WM_SYSKEYUP) {
            std::snprintf(text, sizeof text, "key %03X %u", msg, static_cast<unsigned>(wParam));
        } else if (self && msg >= 0xC000 && msg <= 0xFFFF) {
            char name[256] = {};
            if (GetClipboardFormatNameA(msg, name, sizeof name) > 0)
                std::snprintf(text, sizeof text, "reg %s %u", name, static_cast<unsigned>(wParam));
        }
        if (text[0]) {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->lines_.push_back(text);
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    void Run()
    {
        threadId_ = GetCurrentThreadId();
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kSinkClass;
        RegisterClassA(&wc);
        window_ = CreateWindowExA(WS_EX_NOACTIVATE, kSinkClass, "sink", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ready_ = true;
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0)
            DispatchMessageA(&m);
        DestroyWindow(window_);
    }
    std::thread thread_;
    std::atomic<bool> ready_{false};
    DWORD threadId_ = 0;
    HWND window_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Key delivery with a table of a few definitions, its log kept, and (unless the real hook is
// wanted) a stand-in for a system that accepts journal hooks.
struct Rig {
    KeyDelivery d;
    ActionKeys a;
    std::mutex logLock;
    std::vector<std::string> log;
    std::atomic<int> sets{0};
    std::atomic<int> unhooks{0};
    std::atomic<DWORD> unhookMs{0};  // how long the system takes to remove a hook

    explicit Rig(bool realHook)
    {
        d.logKeys = true;
        d.sleepMs = [](DWORD) {};
        d.logCtx = this;
        d.log = [](void* ctx, const std::string& line) {
            auto* r = static_cast<Rig*>(ctx);
            std::lock_guard<std::mutex> hold(r->logLock);
            r->log.push_back(line);
        };
        KeySendParseOptions o;
        o.scanOf = ScanCodeOf;
        d.table[0] = ParseKeySend("65,0,KvActionSink", o);
        d.table[1] = ParseKeySend("66,0,KvActionSink", o);
        d.table[4] = ParseKeySend("65,1,KvActionSink", o);
        d.table[5] = ParseKeySend("67,0,KvActionSink", o);
        d.table[256] = ParseKeySend("RWON", o);
        d.table[260] = ParseKeySend("PVTON", o);
        if (!realHook) {
            a.stallMs = 600000;  // the test plays the system's part, however slowly
            a.hookApi.ctx = this;
            a.hookApi.set = [](void* ctx, HOOKPROC, HINSTANCE) {
                ++static_cast<Rig*>(ctx)->sets;
                return reinterpret_cast<HHOOK>(static_cast<uintptr_t>(0x4A4B));
            };
            a.hookApi.unhook = [](void* ctx, HHOOK) {
                auto* r = static_cast<Rig*>(ctx);
                Sleep(r->unhookMs.load());
                ++r->unhooks;
                return TRUE;
            };
        }
        BindActionKeys(a, d, GetModuleHandleA(nullptr), nullptr);
    }
    ~Rig() { StopActionThread(a); }
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> hold(logLock);
        return log;
    }
    bool Logged(const std::string& line)
    {
        for (const std::string& l : Log())
            if (l == line)
                return true;
        return false;
    }
    // The system's side of one playback: events until the procedure unhooks.
    std::vector<std::string> PlayOut()
    {
        std::vector<std::string> events;
        for (int i = 0; i < 20 && d.hookActive.load(); ++i) {
            EVENTMSG m{};
            EXPECT_EQ(JournalPlaybackProc(HC_GETNEXT, 0, reinterpret_cast<LPARAM>(&m)), 0);
            char t[64];
            std::snprintf(t, sizeof t, "%03X %u %s", m.message, m.paramL,
                          m.hwnd && m.hwnd == FindWindowA(kSinkClass, nullptr) ? "sink" : "?");
            events.push_back(t);
            EXPECT_EQ(JournalPlaybackProc(HC_SKIP, 0, 0), 0);
        }
        return events;
    }
};

TEST(ActionKeysWin, PlaybackProcedureHandsOutTheEventsAndUnhooks)
{
    Sink sink;
    Rig rig(false);
    PerformKeySend(rig.d, rig.d.table, 4, false);  // KeySend5=65,1: Shift+A
    ASSERT_EQ(rig.sets.load(), 1);
    EXPECT_TRUE(rig.d.hookActive.load());
    EXPECT_NE(rig.a.setTime.load(), 0u);
    // A keystroke action meanwhile is refused; the first hook call clears the set time.
    PerformKeySend(rig.d, rig.d.table, 5, false);
    EXPECT_TRUE(rig.Logged("Action 6 requested but hook busy"));
    EXPECT_EQ(JournalPlaybackProc(HC_NOREMOVE, 0, 0), 0);
    EXPECT_EQ(rig.a.setTime.load(), 0u);

    const UINT shift = 16, a = 65;
    char expect[4][32];
    std::snprintf(expect[0], 32, "%03X %u sink", WM_KEYDOWN, shift);
    std::snprintf(expect[1], 32, "%03X %u sink", WM_KEYDOWN, a);
    std::snprintf(expect[2], 32, "%03X %u sink", WM_KEYUP, a);
    std::snprintf(expect[3], 32, "%03X %u sink", WM_KEYUP, shift);
    EXPECT_EQ(rig.PlayOut(), (std::vector<std::string>{expect[0], expect[1], expect[2], expect[3]}));
    EXPECT_EQ(rig.unhooks.load(), 1);
    EXPECT_FALSE(rig.d.hookActive.load());
    EXPECT_EQ(rig.a.row.load(), -1);
    for (const char* line : {"Setting hook for KeyHook action 5", "Hook set for action 5", "Hook set okay",
                             "Unhooking now"})
        EXPECT_TRUE(rig.Logged(line)) << line;
    // With no playback the procedure does nothing.
    EXPECT_EQ(JournalPlaybackProc(HC_SKIP, 0, 0), 0);
    EXPECT_EQ(rig.unhooks.load(), 1);

    // An unexpected code ends a playback; WM_CANCELJOURNAL ends one without unhooking.
    PerformKeySend(rig.d, rig.d.table, 0, false);
    EXPECT_EQ(JournalPlaybackProc(HC_SYSMODALON, 0, 0), 0);
    EXPECT_FALSE(rig.d.hookActive.load());
    EXPECT_EQ(rig.unhooks.load(), 2);
    PerformKeySend(rig.d, rig.d.table, 0, false);
    EXPECT_TRUE(rig.d.hookActive.load());
    CancelJournal(rig.a);
    EXPECT_FALSE(rig.d.hookActive.load());
    EXPECT_EQ(rig.a.row.load(), -1);
    EXPECT_EQ(rig.unhooks.load(), 2);
    EXPECT_TRUE(sink.Lines().empty());  // played, never posted
}

std::vector<std::string> KeyLines(Sink& sink)
{
    std::vector<std::string> keys;
    for (const std::string& l : sink.Lines())
        if (l.rfind("key ", 0) == 0)
            keys.push_back(l);
    return keys;
}

std::vector<std::string> KeyPress(unsigned vk)
{
    char down[32], up[32];
    std::snprintf(down, sizeof down, "key %03X %u", WM_KEYDOWN, vk);
    std::snprintf(up, sizeof up, "key %03X %u", WM_KEYUP, vk);
    return {down, up};
}

TEST(ActionKeysWin, RefusedHookIsLoggedAndTheKeysArePosted)
{
    Sink sink;
    Rig rig(false);
    rig.a.hookApi.set = [](void*, HOOKPROC, HINSTANCE) -> HHOOK {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    };
    PerformKeySend(rig.d, rig.d.table, 0, false);
    ASSERT_TRUE(sink.WaitLines(2));
    EXPECT_EQ(KeyLines(sink), KeyPress(65));
    EXPECT_TRUE(rig.Logged("Can't SetWindowsHookEx! [x5](Action request 1)"));
    EXPECT_FALSE(rig.d.hookActive.load());
    // Refused once: later keystrokes are posted without trying again.
    PerformKeySend(rig.d, rig.d.table, 1, false);
    ASSERT_TRUE(sink.WaitLines(4));
    int tries = 0;
    for (const std::string& l : rig.Log())
        tries += l.rfind("Setting hook for KeyHook action", 0) == 0 ? 1 : 0;
    EXPECT_EQ(tries, 1);
}

TEST(ActionKeysWin, RealJournalHookEndsInPostedKeys)
{
    // Wine accepts the hook but never calls it; current Windows refuses it. Either way the keys
    // arrive, posted, once the timer has looked at the playback.
    Sink sink;
    Rig rig(true);
    PerformKeySend(rig.d, rig.d.table, 0, false);
    for (int i = 0; i < 60 && sink.Lines().size() < 2; ++i) {
        CheckStalledPlayback(rig.a, GetTickCount());
        Sleep(50);
    }
    ASSERT_TRUE(sink.WaitLines(2));
    EXPECT_EQ(KeyLines(sink), KeyPress(65));
    bool explained = false;
    for (const std::string& l : rig.Log())
        explained = explained || l == "KeyHook not called for action 1: keys posted instead" ||
                    (l.rfind("Can't SetWindowsHookEx! [x", 0) == 0 && l.find("](Action request 1)") != std::string::npos);
    EXPECT_TRUE(explained);
    EXPECT_FALSE(rig.d.hookActive.load());
    EXPECT_EQ(rig.a.row.load(), -1);
}

TEST(ActionKeysWin, ActionThreadPerformsInQueueOrderAfterEachPlayback)
{
    Sink sink;
    Rig rig(false);
    rig.a.logBasic = true;
    // A slow unhook: the next request must wait until the playback has wholly ended, or it
    // finds the hook still busy and is lost.
    rig.unhookMs = 300;
    ASSERT_TRUE(StartActionThread(rig.a));
    EXPECT_TRUE(rig.Logged("ActionRequest Thread Started"));
    // Keystroke 1, the RWON and PVTON broadcasts, keystroke 2: queued from this thread at once.
    for (int row : {0, 256, 260, 1})
        PerformKeySend(rig.d, rig.d.table, row, false);
    for (int i = 0; i < 200 && !rig.d.hookActive.load(); ++i)
        Sleep(10);
    ASSERT_TRUE(rig.d.hookActive.load());
    Sleep(300);
    // The first playback holds the queue: nothing else has happened yet.
    EXPECT_TRUE(sink.Lines().empty());
    EXPECT_EQ(rig.a.queue.Size(), 3u);
    EXPECT_EQ(rig.PlayOut().size(), 2u);

    // Broadcasts go to every top-level window of the prefix, other suites' ones too: slow under load.
    ASSERT_TRUE(sink.WaitLines(3, 30000));
    for (int i = 0; i < 200 && !rig.d.hookActive.load(); ++i)
        Sleep(10);
    EXPECT_TRUE(rig.d.hookActive.load());  // the second keystroke's playback
    EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"reg 5x5 Keys Start Record 0", "reg RW Keys Start Record 88",
                                                      "reg SBPrivVoice Start Record 0"}));
    std::vector<std::string> order;
    for (const std::string& l : rig.Log())
        if (l.rfind("Setting hook", 0) == 0 || l.rfind("Broadcasting", 0) == 0)
            order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"Setting hook for KeyHook action 1",
                                               "Broadcasting \"5x5 Keys Start Record\" for KeyHook action 257",
                                               "Broadcasting \"RW Keys Start Record\" for KeyHook action 257",
                                               "Broadcasting \"SBPrivVoice Start Record\" for KeyHook action 261",
                                               "Setting hook for KeyHook action 2"}));
    EXPECT_EQ(rig.PlayOut().size(), 2u);

    StopActionThread(rig.a);
    EXPECT_TRUE(rig.Logged("Action Request Thread Terminated"));
    EXPECT_EQ(rig.a.thread, nullptr);
    StopActionThread(rig.a);  // twice is harmless
    // Without the thread, actions are performed at once again.
    PerformKeySend(rig.d, rig.d.table, 256, false);
    EXPECT_TRUE(sink.WaitLines(5));
}

}  // namespace
}  // namespace kovenet::client::input
