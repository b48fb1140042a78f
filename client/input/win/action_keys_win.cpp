// Action keys on Windows: keystrokes played through a journal playback hook, and the action
// request thread that performs queued key sends in order.
#include "client/input/win/action_keys_win.h"

#include <cstdarg>
#include <cstdio>

namespace kovenet::client::input {

namespace {

// The hook procedure has no context argument: it serves the one bound playback.
ActionKeys* journal = nullptr;

constexpr DWORD kStopWaitMs = 3000;

void Say(const ActionKeys& a, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void Say(const ActionKeys& a, const char* format, ...)
{
    const KeyDelivery* d = a.delivery;
    if (!d || !d->log)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    d->log(d->logCtx, text);
}

bool KeyOrHook(const ActionKeys& a)
{
    return a.delivery && (a.delivery->logKeySend || a.delivery->logKeys);
}

bool HookLog(const ActionKeys& a)
{
    return a.delivery && a.delivery->logKeys;
}

bool Verbose(const ActionKeys& a)
{
    return a.delivery && a.delivery->logVerbose;
}

// Ends the playback: by our own unhooking, or (callUnhook false) after the system removed it.
void EndPlayback(ActionKeys& a, bool callUnhook)
{
    const int32_t row = a.row.exchange(-1);
    HWND target = nullptr;
    if (row >= 0 && a.playing && static_cast<size_t>(row) < a.playing->size())
        target = reinterpret_cast<HWND>((*a.playing)[static_cast<size_t>(row)].target);
    bool unhooked = true;
    if (callUnhook && a.hook)
        unhooked = (a.hookApi.unhook ? a.hookApi.unhook(a.hookApi.ctx, a.hook) : UnhookWindowsHookEx(a.hook)) != FALSE;
    if (unhooked && target)
        AttachThreadInput(GetWindowThreadProcessId(target, nullptr), GetCurrentThreadId(), FALSE);
    if (a.hadFocus) {
        SetFocus(a.client);
        a.hadFocus = false;
    }
    a.hook = nullptr;
    a.setTime = 0;
    if (a.delivery)
        a.delivery->hookActive = false;
}

LRESULT JournalCall(ActionKeys& a, int code, WPARAM wParam, LPARAM lParam)
{
    const int32_t row = a.row.load();
    if (row < 0 || !a.playing || static_cast<size_t>(row) >= a.playing->size())
        return code < 0 ? CallNextHookEx(a.hook, code, wParam, lParam) : 0;
    KeySendEntry& e = (*a.playing)[static_cast<size_t>(row)];
    JournalLog log;
    if (HookLog(a)) {
        log.ctx = &a;
        log.line = [](void* ctx, const std::string& text) { Say(*static_cast<ActionKeys*>(ctx), "%s", text.c_str()); };
    }
    uint32_t setTime = a.setTime.load();
    JournalEvent ev;
    const HookOutcome outcome =
        JournalHookStep(row, setTime, e, code, ScanCodeOf(nullptr, 16), ScanCodeOf(nullptr, 17), &ev, log);
    a.setTime = setTime;
    switch (outcome) {
    case HookOutcome::kCallNext:
        return CallNextHookEx(a.hook, code, wParam, lParam);
    case HookOutcome::kUnhook:
        EndPlayback(a, true);
        return 0;
    case HookOutcome::kReturn:
        if (code == kHcGetNext && lParam != 0) {
            auto* m = reinterpret_cast<EVENTMSG*>(lParam);
            m->message = ev.message;
            m->paramL = ev.paramL;
            m->paramH = ev.paramH;
            m->time = GetTickCount();
            m->hwnd = reinterpret_cast<HWND>(e.target);
        }
        return 0;
    }
    return 0;
}

// Sleeps while still answering the messages a journal hook installed on this thread depends on.
void PumpingSleep(ActionKeys& a, DWORD ms)
{
    const DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_CANCELJOURNAL)
                CancelJournal(a);
            else
                DispatchMessageA(&m);
        }
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms || !a.go.load())
            return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - spent, QS_ALLINPUT);
    }
}

void ThreadLoop(void* arg)
{
    ActionKeys& a = *static_cast<ActionKeys*>(arg);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    while (a.go.load()) {
        ActionRequest r;
        // A request waits while a playback runs: one playback at a time, in queue order. The busy
        // flag, not the row, says when one has wholly ended: it is cleared last, after the unhook
        // and the input detach (slow at times), and a request taken before finds the hook busy
        // and is dropped.
        if (a.delivery && !a.delivery->hookActive.load() && a.queue.Pop(&r)) {
            if (r.table) {
                PerformKeySendNow(*a.delivery, *r.table, r.row, r.focused);
            } else if (a.own) {
                (*a.own)[0] = r.entry;
                PerformKeySendNow(*a.delivery, *a.own, 0, r.focused);
            }
        }
        CheckStalledPlayback(a, GetTickCount());
        PumpingSleep(a, a.setTime.load() != 0 ? 25 : 100);
    }
}

DWORD WINAPI ActionRequestThread(void* param)
{
    ActionKeys& a = *static_cast<ActionKeys*>(param);
    a.running = true;
    if (a.trap)
        a.trap(a.trapCtx, ThreadLoop, &a);
    else
        ThreadLoop(&a);
    a.running = false;
    return 0;
}

}  // namespace

void BindActionKeys(ActionKeys& a, KeyDelivery& d, HINSTANCE module, HWND client)
{
    a.delivery = &d;
    a.module = module;
    a.client = client;
    journal = &a;
    d.playCtx = &a;
    d.playKeystrokes = [](void* ctx, KeySendTable& table, int row) {
        return PlayKeystrokes(*static_cast<ActionKeys*>(ctx), table, row);
    };
}

bool PlayKeystrokes(ActionKeys& a, KeySendTable& table, int row)
{
    if (a.refused || row < 0 || static_cast<size_t>(row) >= table.size())
        return false;
    const int number = row + 1;
    if (KeyOrHook(a))
        Say(a, "Setting hook for KeyHook action%s %d", "", number);
    a.playing = &table;
    a.hook = a.hookApi.set ? a.hookApi.set(a.hookApi.ctx, JournalPlaybackProc, a.module)
                           : SetWindowsHookExA(WH_JOURNALPLAYBACK, JournalPlaybackProc, a.module, 0);
    a.hadFocus = false;
    if (!a.hook) {
        char code[16];
        std::snprintf(code, sizeof code, "[x%X]", static_cast<unsigned>(GetLastError()));
        Say(a, "Can't SetWindowsHookEx! %s(Action request %d)", code, number);
        a.row = -1;
        // Current systems refuse journal hooks for good: the keys are posted instead.
        a.refused = true;
        return false;
    }
    if (KeyOrHook(a))
        Say(a, "Hook set for action%s %d", "", number);
    const uint32_t tick = GetTickCount();
    a.setTime = tick != 0 ? tick : 1u;  // 0 means no hook waiting for its first call
    HWND target = reinterpret_cast<HWND>(table[static_cast<size_t>(row)].target);
    if (target) {
        if (!AttachThreadInput(GetWindowThreadProcessId(target, nullptr), GetCurrentThreadId(), TRUE) && Verbose(a))
            Say(a, "Couldn't attach thread, but ...");
        a.hadFocus = GetFocus() == a.client && a.client;
        SetFocus(target);
    }
    if (KeyOrHook(a))
        Say(a, "Hook set okay");
    if (a.delivery)
        a.delivery->hookActive = true;
    a.row = row;
    return true;
}

LRESULT CALLBACK JournalPlaybackProc(int code, WPARAM wParam, LPARAM lParam)
{
    if (!journal)
        return code < 0 ? CallNextHookEx(nullptr, code, wParam, lParam) : 0;
    return JournalCall(*journal, code, wParam, lParam);
}

void CancelJournal(ActionKeys& a)
{
    if (a.row.load() == -1 && !a.hook)
        return;
    EndPlayback(a, false);
}

void CheckStalledPlayback(ActionKeys& a, uint32_t now)
{
    const uint32_t set = a.setTime.load();
    const int32_t row = a.row.load();
    // Signed: a caller's tick taken just before the install must not look like a long wait.
    if (set == 0 || row < 0 || static_cast<int32_t>(now - set) < static_cast<int32_t>(a.stallMs))
        return;
    KeySendTable* table = a.playing;
    Say(a, "KeyHook not called for action %d: keys posted instead", row + 1);
    EndPlayback(a, true);
    a.refused = true;
    if (table && a.delivery)
        PerformKeySendNow(*a.delivery, *table, row, false);
}

bool StartActionThread(ActionKeys& a)
{
    if (a.thread)
        return true;
    if (!a.own)
        a.own.reset(new (std::nothrow) KeySendTable());
    a.go = true;
    a.queue.Clear();
    a.thread = CreateThread(nullptr, 0, ActionRequestThread, &a, 0, nullptr);
    if (a.logBasic || HookLog(a))
        Say(a, "%s", a.thread ? "ActionRequest Thread Started" : "ActionRequest Thread Failed");
    if (!a.thread) {
        a.go = false;
        return false;
    }
    if (a.delivery) {
        a.delivery->queueCtx = &a;
        a.delivery->queueAction = [](void* ctx, KeySendTable& table, int row, bool focused) {
            QueueAction(*static_cast<ActionKeys*>(ctx), table, row, focused);
        };
    }
    return true;
}

void StopActionThread(ActionKeys& a)
{
    if (!a.thread)
        return;
    if (a.delivery) {
        a.delivery->queueAction = nullptr;
        a.delivery->queueCtx = nullptr;
    }
    a.go = false;
    a.queue.Clear();
    // The loop looks at the go flag at least every 100 ms; an action in progress may take longer
    // (a program start can wait on its intercept library), so only one that never ends is cut off.
    if (WaitForSingleObject(a.thread, kStopWaitMs) != WAIT_OBJECT_0 && a.running.load())
        TerminateThread(a.thread, 0);
    CloseHandle(a.thread);
    a.thread = nullptr;
    if (a.logBasic)
        Say(a, "Action Request Thread Terminated");
}

void QueueAction(ActionKeys& a, KeySendTable& table, int row, bool focused)
{
    if (row < 0 || static_cast<size_t>(row) >= table.size())
        return;
    ActionRequest r;
    r.row = row;
    r.focused = focused;
    if (a.delivery && &table == &a.delivery->table) {
        r.table = &table;
    } else {
        r.entry = table[static_cast<size_t>(row)];
    }
    if (!a.queue.Push(r))
        Say(a, "Action %d dropped: too many actions waiting", row + 1);
}

}  // namespace kovenet::client::input
