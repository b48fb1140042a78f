// Key delivery on Windows: the target window, posted keyboard messages, SendInput, the special actions and the EFIS commands.
#include "client/input/win/keysend_win.h"

#include <cstdarg>
#include <cstdio>

namespace kovenet::client::input {

namespace {

constexpr uint32_t kRunSpacingMs = 3000;

void Say(const KeyDelivery& d, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void Say(const KeyDelivery& d, const char* format, ...)
{
    if (!d.log)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    d.log(d.logCtx, text);
}

bool KeyLog(const KeyDelivery& d)
{
    return d.logKeySend || d.logKeys;
}

void Pause(const KeyDelivery& d, DWORD ms)
{
    if (d.sleepMs)
        d.sleepMs(ms);
    else
        Sleep(ms);
}

struct FirstVisible {
    HWND found = nullptr;
};

BOOL CALLBACK TakeFirstVisible(HWND hwnd, LPARAM param)
{
    auto* f = reinterpret_cast<FirstVisible*>(param);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    f->found = hwnd;
    return FALSE;
}

// The target of an entry with a class: the window of the program slot the entry names, else the
// first top-level window of the class (and title).
HWND FindKeySendWindow(const KeyDelivery& d, const KeySendEntry& e, int number)
{
    const char* cls = e.windowClass.data();
    if (d.logVerbose)
        Say(d, "Action request for \"%s\", KeySend%d - looking for Window ...", cls, number);
    int slot = -1;
    if (e.action <= kActionFocus && e.action >= kActionHide)
        slot = e.key;
    else
        slot = ProgramSlotFromName(cls);
    if (slot >= 0 && slot < kProgramSlots && d.runner.mainThread) {
        const DWORD thread = d.runner.mainThread(d.runner.ctx, slot);
        if (thread != 0) {
            FirstVisible f;
            EnumThreadWindows(thread, TakeFirstVisible, reinterpret_cast<LPARAM>(&f));
            if (f.found) {
                if (d.logKeySend || d.logVerbose)
                    Say(d, "... Okay%s, found, sending %d request", "", number);
                return f.found;
            }
            if (d.logKeySend || d.logVerbose)
                Say(d, "... Not found!%s. Using ClassName for %d request", "", number);
        }
    }
    return FindWindowExA(nullptr, nullptr, cls, e.title[0] ? e.title.data() : nullptr);
}

struct Broadcast {
    int32_t action;
    const char* first;
    const char* second;  // with wParam 88
};

constexpr Broadcast kBroadcasts[] = {
    {kActionRwOn, "5x5 Keys Start Record", "RW Keys Start Record"},
    {kActionRwOff, "5x5 Keys Stop Record", "RW Keys Stop Record"},
    {kActionPvtOn, "SBPrivVoice Start Record", nullptr},
    {kActionPvtOff, "SBPrivVoice Stop Record", nullptr},
    {kActionCfwmOn, "IYP CFWM Active", nullptr},
    {kActionCfwmOff, "IYP CFWM Inactive", nullptr},
    {kActionIypOn, "IYP Mic Start Listening", nullptr},
    {kActionIypOff, "IYP Mic Stop Listening", nullptr},
};

void BroadcastOne(const KeyDelivery& d, const char* name, WPARAM wParam, int number)
{
    const UINT msg = RegisterWindowMessageA(name);
    if (msg == 0)
        return;
    PostMessageA(HWND_BROADCAST, msg, wParam, 0);
    if (KeyLog(d))
        Say(d, "Broadcasting \"%s\" for KeyHook action %d", name, number);
}

// FOCUS, SHOW and HIDE: the slot's remembered window, else the one the search found.
void WindowAction(const KeyDelivery& d, const KeySendEntry& e)
{
    const int slot = e.key;
    HWND target = nullptr;
    if (slot < kProgramSlots && d.runner.window)
        target = d.runner.window(d.runner.ctx, slot);
    if (target && !IsWindow(target))
        target = nullptr;  // the program has gone: its window handle may be reused
    if (!target)
        target = reinterpret_cast<HWND>(e.target);
    if (!target)
        return;
    if (slot < kProgramSlots && d.runner.setWindow)
        d.runner.setWindow(d.runner.ctx, slot, target);
    if (e.action == kActionHide) {
        ShowWindow(target, SW_HIDE);
    } else if (e.action == kActionShow) {
        ShowWindow(target, SW_SHOW);
        SetForegroundWindow(target);
    } else {
        SetForegroundWindow(target);
    }
    Pause(d, 100);
}

void SpecialAction(KeyDelivery& d, const KeySendEntry& e, int number)
{
    for (const Broadcast& b : kBroadcasts) {
        if (b.action != e.action)
            continue;
        BroadcastOne(d, b.first, 0, number);
        if (b.second)
            BroadcastOne(d, b.second, 88, number);
        return;
    }
    if (e.action <= kActionFocus && e.action >= kActionHide)
        WindowAction(d, e);
}

SendInputFn LookUpSendInput(KeyDelivery& d)
{
    if (!d.sendInputLooked) {
        d.sendInputLooked = true;
        if (HMODULE user = GetModuleHandleA("USER32.DLL"))
            d.sendInput = reinterpret_cast<SendInputFn>(reinterpret_cast<void*>(GetProcAddress(user, "SendInput")));
    }
    return d.sendInput;
}

void DeliverByMessages(KeyDelivery& d, KeySendEntry& e, int row, bool focused)
{
    const int number = row + 1;
    if (KeyLog(d))
        Say(d, "Post/Send input for KeyHook action%s %d", "", number);
    std::array<KeyStroke, kMaxStrokes> strokes{};
    const int n = KeyStrokesFor(e.action, e.key, e.scan, ScanCodeOf(nullptr, 16), ScanCodeOf(nullptr, 17), strokes);
    HWND target = reinterpret_cast<HWND>(e.target);
    bool previousRelease = false;
    int handled = 0;
    for (int i = 0; i < n; ++i) {
        const KeyStroke& s = strokes[static_cast<size_t>(i)];
        if (s.release && !previousRelease)
            Pause(d, 1);
        previousRelease = s.release;
        bool sent = false;
        if (!focused && d.useSendInput && !e.found) {
            if (SendInputFn send = LookUpSendInput(d)) {
                const KeyInput k = KeyInputFor(s);
                INPUT in{};
                in.type = INPUT_KEYBOARD;
                in.ki.wVk = k.vk;
                in.ki.wScan = k.scan;
                in.ki.dwFlags = k.flags;
                in.ki.time = 0;
                in.ki.dwExtraInfo = 0;
                sent = true;
                if (send(1, &in, static_cast<int>(sizeof(INPUT))) == 1 && KeyLog(d))
                    Say(d, "SendInput used for KeyHook action%s %d", "", number);
            } else {
                Say(d, "SendInput not supported%s (Msg %d)", "", row);
                d.useSendInput = false;
            }
        }
        if (!sent)
            PostMessageA(target, s.message, s.vk, static_cast<LPARAM>(s.lParam));
        if (KeyLog(d)) {
            Say(d, "%s %s to Window %08x", KeyMessageName(s.message), sent ? "sent" : "posted",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(target)));
            Say(d, "WM_%s ok, VK code %d", KeyMessageName(s.message), s.vk);
        }
        ++handled;
        Pause(d, 50);
    }
    if (KeyLog(d))
        Say(d, "Action%s request sent %d events", "", handled);
}

}  // namespace

uint8_t ScanCodeOf(void*, uint8_t vk)
{
    return static_cast<uint8_t>(MapVirtualKeyA(vk, 0 /* MAPVK_VK_TO_VSC */));
}

void ReadKeySendTable(KeyDelivery& d, const ProfileIo& io)
{
    KeySendParseOptions options;
    options.postKeys = d.postKeys;
    options.useSendInput = d.useSendInput;
    options.scanOf = ScanCodeOf;
    KeySendLog log;
    log.ctx = &d;
    log.line = [](void* ctx, const std::string& line) {
        const auto& kd = *static_cast<KeyDelivery*>(ctx);
        if (kd.log)
            kd.log(kd.logCtx, line);
    };
    log.added = d.logKeySend || d.logVerbose;
    BuildKeySendTable(d.table, io, options, log);
}

void PerformKeySend(KeyDelivery& d, KeySendTable& table, int row, bool focused)
{
    if (d.queueAction) {
        d.queueAction(d.queueCtx, table, row, focused);
        return;
    }
    PerformKeySendNow(d, table, row, focused);
}

void PerformKeySendNow(KeyDelivery& d, KeySendTable& table, int row, bool focused)
{
    if (row < 0 || static_cast<size_t>(row) >= table.size())
        return;
    KeySendEntry& e = table[static_cast<size_t>(row)];
    const int number = row + 1;
    if (!e.defined || d.hookActive) {
        if (KeyLog(d))
            Say(d, "Action%s %d requested but %s", "", number, e.defined ? "hook busy" : "not set hook");
        return;
    }
    HWND target = nullptr;
    if (e.windowClass[0] != '\0')
        target = FindKeySendWindow(d, e, number);
    if (e.action >= 0) {
        if (target) {
            e.found = 1;
        } else {
            target = GetForegroundWindow();
            if (focused || !d.useSendInput) {
                GUITHREADINFO info{};
                info.cbSize = sizeof info;
                if (GetGUIThreadInfo(GetWindowThreadProcessId(target, nullptr), &info) && info.hwndFocus)
                    target = info.hwndFocus;
            }
            e.found = 0;
        }
    }
    e.target = reinterpret_cast<uintptr_t>(target);
    e.step = -1;

    if (e.action == kActionRun) {
        if (e.key < kProgramSlots && d.runner.run) {
            const uint32_t last = d.runner.lastStart ? d.runner.lastStart(d.runner.ctx, e.key) : 0;
            if (last == 0 || GetTickCount() - last >= kRunSpacingMs)
                d.runner.run(d.runner.ctx, e.key);
        }
        return;
    }
    if (e.action == kActionClose) {
        if (e.key < kProgramSlots && d.runner.close)
            d.runner.close(d.runner.ctx, e.key);
        return;
    }
    if (e.action < 0) {
        SpecialAction(d, e, number);
        return;
    }
    if (!focused && !d.postKeys && (!d.useSendInput || e.found) && d.playKeystrokes &&
        d.playKeystrokes(d.playCtx, table, row))
        return;
    DeliverByMessages(d, e, row, focused);
}

void PostEfisCommand(uint32_t wParam, uint32_t lParam)
{
    if (HWND efis = FindWindowExA(nullptr, nullptr, kEfisClass, nullptr))
        PostMessageA(efis, kEfisMessage, wParam, static_cast<LPARAM>(lParam));
}

void ProcessKeySendRing(KeyDelivery& d, OffsetStore& store)
{
    KeySendSeams seams;
    seams.ctx = &d;
    seams.hookActive = [](void* ctx) { return static_cast<KeyDelivery*>(ctx)->hookActive.load(); };
    seams.efis = [](void*, uint32_t wParam, uint32_t lParam) { PostEfisCommand(wParam, lParam); };
    seams.perform = [](void* ctx, int row) {
        auto& kd = *static_cast<KeyDelivery*>(ctx);
        PerformKeySend(kd, kd.table, row, false);
    };
    if (d.logKeySend || d.logVerbose)
        seams.log = [](void* ctx, const std::string& line) {
            const auto& kd = *static_cast<KeyDelivery*>(ctx);
            if (kd.log)
                kd.log(kd.logCtx, line);
        };
    ProcessKeySends(store, d.table, d.passRunning, seams);
}

}  // namespace kovenet::client::input
