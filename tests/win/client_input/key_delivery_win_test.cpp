// PerformKeySend inside the test's process: exact posted messages to a window of our own, the
// INPUT records SendInput would get, the log lines, and RUN, CLOSE, FOCUS, SHOW and HIDE through
// a recording program runner.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/input/win/keysend_win.h"

namespace kovenet::client::input {
namespace {

// The window part of the key-send texts below names this class, so they find the sink.
constexpr char kSinkClass[] = "KvDeliverySink";

// One key message as SinkProc received it.
struct Seen {
    UINT msg;
    WPARAM vk;
    LPARAM lParam;
};

// Globals, because SinkProc and RecordInput get no context pointer; each test clears them before
// use.
std::vector<Seen> seen;
std::vector<INPUT> inputs;

LRESULT CALLBACK SinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The range WM_KEYDOWN..WM_SYSKEYUP also covers WM_CHAR and WM_DEADCHAR, so those would be
    // recorded too.
    if (msg >= WM_KEYDOWN && msg <= WM_SYSKEYUP) {
        seen.push_back({msg, wParam, lParam});
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Takes SendInput's place. It checks the record size, keeps copies of the records and reports
// every one as sent.
UINT WINAPI RecordInput(UINT count, INPUT* in, int size)
{
    EXPECT_EQ(size, static_cast<int>(sizeof(INPUT)));
    for (UINT i = 0; i < count; ++i)
        inputs.push_back(in[i]);
    return count;
}

// What the recording program runner was asked and what it answers. lastStart is a GetTickCount
// value, and 0 means never started.
struct Runner {
    std::vector<std::string> calls;
    uint32_t lastStart = 0;
    HWND window = nullptr;
};

class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = SinkProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kSinkClass;
        // Fails on every SetUp after the first, because the class stays registered for the
        // process; CreateWindowExA still finds it.
        RegisterClassA(&wc);
        sink = CreateWindowExA(0, kSinkClass, "Sink", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                               wc.hInstance, nullptr);
        ASSERT_NE(sink, nullptr);
        // Shown so that the visible-window lookups of HIDE, SHOW and FOCUS find it.
        ShowWindow(sink, SW_SHOWNORMAL);
        seen.clear();
        inputs.clear();
        // A no-op sleep, so pulses and spacing waits cost no time.
        d.sleepMs = [](DWORD) {};
        d.logCtx = &lines;
        d.log = [](void* ctx, const std::string& line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
        d.logKeySend = true;
        d.runner.ctx = &runner;
        d.runner.run = [](void* ctx, int slot) {
            static_cast<Runner*>(ctx)->calls.push_back("run " + std::to_string(slot));
            return -1;
        };
        d.runner.close = [](void* ctx, int slot) { static_cast<Runner*>(ctx)->calls.push_back("close " + std::to_string(slot)); };
        // Only slot 19 has a program, and its main thread is this one; every other slot reports
        // thread 0.
        d.runner.mainThread = [](void*, int slot) { return slot == 19 ? GetCurrentThreadId() : DWORD{0}; };
        d.runner.lastStart = [](void* ctx, int) { return static_cast<Runner*>(ctx)->lastStart; };
        d.runner.window = [](void* ctx, int) { return static_cast<Runner*>(ctx)->window; };
        // The runner keeps the window PerformKeySend remembers, which
        // WindowActionsUseTheProgramsWindow checks and later clears.
        d.runner.setWindow = [](void* ctx, int, HWND w) { static_cast<Runner*>(ctx)->window = w; };
    }
    void TearDown() override { DestroyWindow(sink); }

    // The number is 1-based and stored at number - 1. The parse options are copied from d at this
    // moment, so useSendInput must be set before Define is called.
    void Define(int number, const char* text)
    {
        KeySendParseOptions o;
        o.postKeys = d.postKeys;
        o.useSendInput = d.useSendInput;
        o.scanOf = ScanCodeOf;
        d.table[static_cast<size_t>(number - 1)] = ParseKeySend(text, o);
    }

    // Posted messages reach SinkProc only when dispatched, so every posting case pumps before
    // checking seen.
    void Pump()
    {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
    }

    HWND sink = nullptr;
    KeyDelivery d;
    Runner runner;
    std::vector<std::string> lines;
};

TEST_F(Delivery, PostedMessagesCarryTheExactParameters)
{
    // lParam carries the scan code in bits 16 to 23 and a repeat count of 1.
    const LPARAM a = static_cast<LPARAM>(MapVirtualKeyA('A', 0)) << 16 | 1;
    const LPARAM shift = static_cast<LPARAM>(MapVirtualKeyA(VK_SHIFT, 0)) << 16 | 1;
    // Release messages add bits 30 and 31 to the press's lParam.
    const LPARAM up = static_cast<LPARAM>(0xC0000000u);
    struct Case {
        const char* text;
        std::vector<Seen> expected;
    } cases[] = {
        {"65,0,KvDeliverySink", {{WM_KEYDOWN, 65, a}, {WM_KEYUP, 65, a | up}}},
        {"65,9,KvDeliverySink,Sink",
         {{WM_KEYDOWN, 16, shift}, {WM_KEYDOWN, 65, a}, {WM_KEYUP, 65, a | up}, {WM_KEYUP, 16, shift | up}}},
        {"65,16,KvDeliverySink", {{WM_KEYDOWN, 65, a}}},
        {"65,24,KvDeliverySink", {{WM_KEYUP, 65, a | up}}},
        {"65,20,KvDeliverySink", {{WM_SYSKEYDOWN, 18, 0x380001}, {WM_SYSKEYDOWN, 65, a}}},
        {"65,28,KvDeliverySink", {{WM_SYSKEYUP, 65, a | up}, {WM_KEYUP, 18, 0x380001 | up}}},
    };
    for (const Case& c : cases) {
        seen.clear();
        Define(5, c.text);
        // Index 4 is the entry defined as number 5, so PerformKeySend takes 0-based indexes.
        PerformKeySend(d, d.table, 4, false);
        Pump();
        ASSERT_EQ(seen.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].msg, c.expected[i].msg) << c.text << " #" << i;
            EXPECT_EQ(seen[i].vk, c.expected[i].vk) << c.text << " #" << i;
            EXPECT_EQ(static_cast<uint32_t>(seen[i].lParam), static_cast<uint32_t>(c.expected[i].lParam))
                << c.text << " #" << i;
        }
        EXPECT_EQ(d.table[4].found, 1u);
        // After the first send the entry holds the window it found, stored as an integer.
        EXPECT_EQ(d.table[4].target, reinterpret_cast<uintptr_t>(sink));
    }
    // The last case posts a single key-up plus the Alt release, which is 2 events.
    EXPECT_EQ(lines.back(), "Action request sent 2 events");
    char posted[64];
    // The log prints the window handle as 8 hexadecimal digits.
    std::snprintf(posted, sizeof posted, "KEYUP posted to Window %08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(sink)));
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(posted)), lines.end());
}

TEST_F(Delivery, SendInputGetsKeyboardRecordsWithTheExtendedKeyRule)
{
    d.useSendInput = true;
    // Already looked up, so PerformKeySend uses the sendInput given here and does no lookup of its
    // own.
    d.sendInputLooked = true;
    d.sendInput = RecordInput;
    struct Case {
        const char* text;
        std::vector<std::pair<WORD, DWORD>> expected;  // vk and flags
    } cases[] = {
        {"34,0", {{0x22, KEYEVENTF_EXTENDEDKEY}, {0x22, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP}}},
        {"33,0", {{0x21, 0}, {0x21, KEYEVENTF_KEYUP}}},
        {"46,16", {{0x2E, KEYEVENTF_EXTENDEDKEY}}},
        {"65,4", {{18, 0}, {65, 0}, {65, KEYEVENTF_KEYUP}, {18, KEYEVENTF_KEYUP}}},
    };
    for (const Case& c : cases) {
        inputs.clear();
        Define(9, c.text);  // no window part: with UseSendInput the foreground, so found = 0
        PerformKeySend(d, d.table, 8, false);
        ASSERT_EQ(inputs.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(inputs[i].type, static_cast<DWORD>(INPUT_KEYBOARD)) << c.text;
            EXPECT_EQ(inputs[i].ki.wVk, c.expected[i].first) << c.text << " #" << i;
            EXPECT_EQ(inputs[i].ki.dwFlags, c.expected[i].second) << c.text << " #" << i;
            const bool release = (c.expected[i].second & KEYEVENTF_KEYUP) != 0;
            // The top two bits of wScan are set exactly on release records.
            EXPECT_EQ(inputs[i].ki.wScan & 0xC000, release ? 0xC000 : 0) << c.text << " #" << i;
            // A time of zero leaves the event time stamp to the system.
            EXPECT_EQ(inputs[i].ki.time, 0u);
        }
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SendInput used for KeyHook action 9"), lines.end());

    // A window found by class still gets posted messages.
    inputs.clear();
    seen.clear();
    // With a window part the entry posts to that window even while useSendInput is on.
    Define(9, "65,0,KvDeliverySink");
    PerformKeySend(d, d.table, 8, false);
    Pump();
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Delivery, MissingSendInputFallsBackToPostingForGood)
{
    d.useSendInput = true;
    d.sendInputLooked = true;
    // With no SendInput, PerformKeySend must switch posting on for good and log the missing
    // function only once.
    d.sendInput = nullptr;
    Define(3, "65,0");
    PerformKeySend(d, d.table, 2, false);
    EXPECT_FALSE(d.useSendInput);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SendInput not supported (Msg 2)"), 1);
}

TEST_F(Delivery, UndefinedOrBusyEntriesDoNothing)
{
    // Entry 4 was never defined, which gives the "not set" line.
    PerformKeySend(d, d.table, 4, false);
    Define(6, "65,0,KvDeliverySink");
    // With the hook marked active, a defined entry is refused as busy.
    d.hookActive = true;
    PerformKeySend(d, d.table, 5, false);
    Pump();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"Action 5 requested but not set hook", "Action 6 requested but hook busy"}));
}

TEST_F(Delivery, RunIsSpacedAndCloseGoesToTheRunner)
{
    Define(6, "RUNKEY2");
    Define(7, "CLOSEKEY2");
    runner.lastStart = 0;  // never started
    // Three run requests give two runs: one with no start yet, one 3.5 s after the last start. The
    // start 1 s earlier is refused as too recent.
    PerformKeySend(d, d.table, 5, false);
    runner.lastStart = GetTickCount() - 1000;
    PerformKeySend(d, d.table, 5, false);
    runner.lastStart = GetTickCount() - 3500;
    PerformKeySend(d, d.table, 5, false);
    PerformKeySend(d, d.table, 6, false);
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"run 19", "run 19", "close 19"}));
}

TEST_F(Delivery, WindowActionsUseTheProgramsWindow)
{
    // Slot 19's program is this thread: its first visible window is the sink.
    Define(7, "HIDE,RUNKEY2");
    // HIDE finds slot 19's first visible window through its main thread, which is this thread, and
    // remembers it through setWindow.
    PerformKeySend(d, d.table, 6, false);
    EXPECT_FALSE(IsWindowVisible(sink));
    EXPECT_EQ(runner.window, sink);
    Define(7, "SHOW,RUNKEY2");
    PerformKeySend(d, d.table, 6, false);
    EXPECT_TRUE(IsWindowVisible(sink));
    Define(7, "FOCUS,RUNKEY2");
    PerformKeySend(d, d.table, 6, false);
    EXPECT_EQ(GetForegroundWindow(), sink);
    // A slot without a program and without a remembered window: nothing happens.
    runner.window = nullptr;
    Define(7, "HIDE,RUN1");
    PerformKeySend(d, d.table, 6, false);
    EXPECT_TRUE(IsWindowVisible(sink));
}

}  // namespace
}  // namespace kovenet::client::input
