// Main window: class and creation, the window procedure's message table, timing thread, timer tick, hot keys and status title.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/buttons/win/buttons_app_win.h"
#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"
#include "client/input/flight_files.h"
#include "client/input/keysend.h"
#include "client/input/win/action_keys_app_win.h"
#include "client/input/win/flight_files_win_app.h"
#include "client/input/win/keysend_app_win.h"
#include "client/input/win/program_runner_win.h"
#include "client/input/win/raw_keyboards_app_win.h"
#include "client/lua/win/wnd_win.h"
#include "client/net/connection.h"
#include "client/sound/win/sound_app_win.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::client {

namespace {

// Shutdown words read from the store at 0x3320. All three mark the server side as closing down;
// only kShutDown and kCloseDown can also start the shutdown actions.
constexpr uint16_t kShutDown = 0xABCD;
constexpr uint16_t kCloseDown = 0xDCBA;
constexpr uint16_t kOtherCode = 0xADBC;
// After a minute a remembered closing code is forgotten, so the same code can be acted on again.
constexpr uint32_t kForgetClosingMs = 60000;
// Slots in hotKeyIds, one for each configurable hot key.
constexpr int kHotKeyLog = 0;
constexpr int kHotKeyLoadFlight = 1;
constexpr int kHotKeySaveFlight = 2;
constexpr int kHotKeyLoadPlan = 3;
constexpr int kHotKeyCloseSession = 4;

// Runs until timingRun is cleared. Each pass sleeps about 50 ms and posts kMsgTimer to the network
// window once it exists; every fifth pass (about 250 ms) it also posts one to the main window. It
// only posts and never waits for the ticks to be handled.
DWORD WINAPI TimingThread(void* param)
{
    auto& app = *static_cast<KovelonApp*>(param);
    int posts = 0;
    while (app.timingRun.load()) {
        Sleep(25);
        Sleep(25);
        if (HWND net = app.netWindow.load())
            PostMessageA(net, kMsgTimer, 0, 0);
        if (++posts == 5) {
            posts = 0;
            if (app.main)
                PostMessageA(app.main, kMsgTimer, 0, 0);
        }
    }
    return 0;
}

void StartTimingThread(KovelonApp& app)
{
    // A second call while a thread handle is held does nothing.
    if (app.timingThread)
        return;
    app.timingRun = true;
    app.timingThread = CreateThread(nullptr, 0, TimingThread, &app, 0, nullptr);
    if (app.timingThread)
        SetThreadPriority(app.timingThread, THREAD_PRIORITY_HIGHEST);
    if (app.log.options.level & 1)
        AppLog("%s", app.timingThread ? "Timing Thread Started" : "Timing Thread Failed!");
}

// Any nonzero state counts (including -1, closing), but not while waiting for recognition.
bool Connected(const KovelonApp& app)
{
    return app.connection.load() != 0 && !app.waiting.load();
}

// A hot key number: virtual key N mod 1000, Shift and Ctrl from the thousands digit.
bool RegisterNumberedHotKey(HWND hwnd, int number)
{
    // The configured number itself becomes the hot key identifier, so WM_HOTKEY's wParam is the
    // number from the settings.
    const input::HotKeyCode k = input::DecodeHotKeyCode(number);
    if (!k.valid)
        return false;
    const UINT modifiers = (k.shift ? MOD_SHIFT : 0) | (k.ctrl ? MOD_CONTROL : 0);
    return RegisterHotKey(hwnd, number, modifiers, k.vk) != 0;
}

// A block of one WRITESTATEDATA record, straight to the send queue (no request slot).
bool SendDirectWrite(KovelonApp& app, uint32_t offset, const uint8_t* data, uint32_t size)
{
    // Sized for one block header, one write header and the data; Finish returns the used length,
    // which trims the vector before it goes to the queue.
    std::vector<uint8_t> block(wire::kBlockHeaderSize + wire::kWriteHeaderSize + size);
    wire::BlockWriter w(block.data(), block.size());
    if (w.AppendWrite(offset, data, size) != wire::AppendStatus::Ok)
        return false;
    block.resize(w.Finish(0, 0));
    return NetSendBytes(app, std::move(block));
}

// The end-of-session summary, with the block buffer counters on its closing line.
void FinalSummary(KovelonApp& app)
{
    // The pool counters are copied into the log first, so the summary's closing line reports them.
    const BufferPool& b = app.engine->buffers;
    app.log.buffers = {b.maxInUse.load(), b.allocated.load(), b.freed.load(), b.refused.load()};
    PerformanceSummary(app.log, false, NowMs(false));
}

// The background bitmap's file as last loaded; a change of its time or size reloads it.
bool BackgroundStamp(const std::string& path, uint64_t* stamp)
{
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a))
        return false;
    *stamp = (uint64_t{a.ftLastWriteTime.dwHighDateTime} << 32 | a.ftLastWriteTime.dwLowDateTime) ^
             (uint64_t{a.nFileSizeHigh} << 32 | a.nFileSizeLow);
    return true;
}

void LoadBackground(KovelonApp& app)
{
    if (app.settings.background.empty())
        return;
    // The stamp is stored even if the load below fails, so a failed file is not retried until it
    // changes again.
    BackgroundStamp(app.settings.background, &app.backgroundStamp);
    HBITMAP fresh = static_cast<HBITMAP>(
        LoadImageA(nullptr, app.settings.background.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    // Without an older picture, a failed load leaves the background null and painting draws
    // nothing.
    if (!fresh && app.background)
        return;  // half written, perhaps: keep the old picture until the file loads
    if (app.background)
        DeleteObject(app.background);
    app.background = fresh;
    if (app.main)
        InvalidateRect(app.main, nullptr, TRUE);
}

// Reloads only when the file's stamp can be read and differs from the one stored at the last load.
void ReloadChangedBackground(KovelonApp& app)
{
    uint64_t stamp = 0;
    if (!app.settings.background.empty() && BackgroundStamp(app.settings.background, &stamp) &&
        stamp != app.backgroundStamp)
        LoadBackground(app);
}

// Switching the PC off belongs to AllowShutdown=Yes only; with "APP" the client just closes itself.
void SwitchPcOff(KovelonApp& app)
{
    // Cleared first so the tick does not come back here for the same request.
    app.pcShutdownPending = false;
    // allowShutdown -1 closes the client only; 1 powers the PC off; any other value does nothing
    // here.
    if (app.settings.allowShutdown == -1) {
        PostMessageA(app.main, WM_CLOSE, 0, 0);
        return;
    }
    if (app.settings.allowShutdown != 1)
        return;
    AppLog("Need to set shutdown privilege ...");
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        AppLog("Got ProcessToken ready to set privilege ...");
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    // Read before the network side stops, since without one NetUsesUdp reports false.
    const bool udp = NetUsesUdp(app);
    StopNetworkAndButtons(app);
    if (udp)
        app.waiting = true;
    if (app.connection.load() != 0)
        app.connection = -1;
    FinalSummary(app);
    // The close is posted, so it is only handled after this function returns to the message loop.
    PostMessageA(app.main, WM_CLOSE, 0, 0);
    Sleep(5000);
    StopFileCopyService(app);
    ExitWindowsEx(EWX_POWEROFF, SHTDN_REASON_MAJOR_APPLICATION);
}

void ShutdownHandling(KovelonApp& app, uint16_t word, uint32_t now)
{
    // word is normally the value at 0x3320, or the code posted with kMsgShutdownCode.
    OffsetStore& s = *app.store;
    uint16_t param = 0;
    bool fsClosing = false;
    if (word == kShutDown || word == kCloseDown || word == kOtherCode) {
        // Over UDP, the first blocks after a reconnection may be stale datagrams of the old
        // connection: a code among them is not the server's word now.
        if (!(NetUsesUdp(app) && NetInSequenceCheck(app))) {
            param = word;
            fsClosing = true;
        }
        // The word at 0x3320 is overwritten with lastOtherCode, so the code just read does not
        // stay there.
        wire::StoreU16(&s.Data[0x3320], s.shutdown.lastOtherCode);
    } else if (s.shutdown.requested && now - s.shutdown.time > 5000) {
        param = s.shutdown.code;
        s.shutdown.requested = false;
    }
    bool actedOnShutDown = false;
    // Acts only on a code different from the last one handled and with no power-off already
    // pending. For example, with allowShutdown 1 and kCloseDown, IPC is refused and started
    // programs are told to close; the disconnection below then also runs, because only kShutDown
    // sets actedOnShutDown.
    if (app.settings.allowShutdown != 0 && (param == kShutDown || param == kCloseDown) &&
        param != app.lastShutdownCode && !app.pcShutdownPending) {
        RaiseLuaCloseOnShutdown(app);
        AppLog("Shutdown request received! (param=%04X)", param);
        // NonZeroTime keeps 0 free to mean that no action is recorded.
        app.shutdownActionTime = net::NonZeroTime(now);
        if (param == kShutDown) {
            actedOnShutDown = true;
            if (CloseStartedPrograms(app)) {
                // The programs get five seconds to close before the PC goes off.
                app.pcShutdownPending = true;
                app.pcShutdownAskedAt = now;
            } else {
                SwitchPcOff(app);
            }
        } else {
            app.refuseIpc = true;
            CloseStartedPrograms(app);
        }
    }
    // Disconnects locally and records the code and time: the network thread holds off
    // reconnection, and the same code is ignored until kForgetClosingMs passes.
    if (fsClosing && !actedOnShutDown && param != app.lastShutdownCode) {
        AppLog("FS closing down (param=%04X), disconnecting", param);
        PerformanceSummary(app.log, true, now);
        if (NetUsesUdp(app))
            NetSetWaiting(app);
        if (app.connection.load() != 0) {
            app.connection = 0;
            app.baseDataRequested = false;
        }
        UpdateStatusTitle(app);
        app.lastShutdownCode = param;
        app.closingDownTime = now;
        app.fsClosingDown = true;
    }
}


// Carries the app through a void pointer, matching the int(void*) shape of Guarded's operations.
struct TickContext {
    KovelonApp* app;
};

// Focus keeping (KeepFocus=Yes): the client's window is brought back to the front.
void KeepFocus(KovelonApp& app, uint32_t now)
{
    if (!app.settings.keepFocus || !Connected(app) || !app.main)
        return;
    // The first bring-to-front waits 5 s after start; later ones come at most every 500 ms.
    const uint32_t delay = app.focusChangedOnce ? 500 : 5000;
    if (now - app.lastFocusChange <= delay)
        return;
    // Nothing is done while either of these two store words is nonzero.
    if (wire::LoadU16(&app.store->Data[0x3364]) != 0 || wire::LoadU16(&app.store->Data[0x0264]) != 0)
        return;
    if (GetForegroundWindow() != app.main) {
        if (IsIconic(app.main))
            ShowWindow(app.main, SW_RESTORE);
        SetForegroundWindow(app.main);
    }
    app.lastFocusChange = now;
    app.focusChangedOnce = true;
}

// The tick from its step 6 on, with `word` as the shutdown word: the 250 ms tick and a shutdown
// code posted by the receive path both run it.
void TickFromStep6(KovelonApp& app, uint16_t word)
{
    // Order of a tick: the pending power-off, checks of the checklist, action keys, focus and
    // programs, the receive statistics, the send thread, the title, shutdown handling, the
    // key-send check, then base data and polling last.
    const uint32_t now = NowMs(false);
    if (app.pcShutdownPending && now - app.pcShutdownAskedAt > 5000)
        SwitchPcOff(app);
    if (AppDebug() && now - app.lastTimerOkLog >= 5000) {
        app.lastTimerOkLog = now;
        AppLog("WM_MYTIMER still okay in main thread");
    }
    ChecklistTick(app, now, Connected(app));
    ActionKeysTick(app);
    KeepFocus(app, now);
    ProgramRunnerTick(app, now);
    // 1990 rather than 2000 lets the eighth 250 ms tick qualify even if it arrives a few
    // milliseconds early.
    if (now - app.lastPerfStep >= 1990) {
        app.lastPerfStep = now;
        const int rate = ReceivePerfStep(app.log, now, false, Connected(app));
        if (rate >= 0 && app.settings.showRxFrameRate)
            UpdateStatusTitle(app);
    }
    bool started = false;
    if (RestartSendThreadIfStopped(app, &started) && (app.log.options.level & 1))
        AppLog("%s", started ? "SendReq Thread Restarted (1)" : "SendReq Thread Failed (1)");
    if (app.settings.showCounts)
        UpdateStatusTitle(app);
    ShutdownHandling(app, word, now);
    // Posted, so the key sends run as a message of their own after this tick finishes.
    if (KeySendCheckWanted(app))
        PostMessageA(app.main, kMsgKeySendCheck, 0, 0);
    if (app.fsClosingDown && now - app.closingDownTime >= kForgetClosingMs) {
        app.fsClosingDown = false;
        app.lastShutdownCode = 0;
    }
    BaseDataAndPolling(app);
}

int TimerTick(void* ctx)
{
    KovelonApp& app = *static_cast<TickContext*>(ctx)->app;
    const uint32_t now = NowMs(false);
    // The closer mailslot is checked at most once a second, on every fourth tick.
    if (now - app.lastMailslotCheck >= 1000) {
        app.lastMailslotCheck = now;
        CheckCloserMailslot(app);
    }
    TestFaultPoint(kFaultTimer);
    // The background file is only watched while connected.
    if (Connected(app))
        ReloadChangedBackground(app);
    SerialTimerTick(app);
    TickFromStep6(app, wire::LoadU16(&app.store->Data[0x3320]));
    return 0;
}

void OnHotKey(KovelonApp& app, int id)
{
    TestFaultPoint(kFaultHotKey);
    // The log hot key toggles logging, reapplies the log settings and shows the new state in the
    // title.
    if (app.log.options.logHotKey != 0 && id == app.log.options.logHotKey) {
        ToggleLogHotKey(app.log.options);
        ApplyCoreLogConfig(app.log, app.settings, app.store->log);
        UpdateStatusTitle(app);
        return;
    }
    if (FlightFilesHotKey(app, id))
        return;
}

// SendKeyPresses: key presses in this window go to the server at 0x3200 (message, wParam, lParam).
void OnKey(KovelonApp& app, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Shift and Ctrl state is tracked even before any data has arrived, so the first real press
    // after connecting is not taken for a repeat.
    const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    bool* held = wParam == VK_SHIFT ? &app.shiftHeld : wParam == VK_CONTROL ? &app.ctrlHeld : nullptr;
    if (held) {
        // A held Shift or Ctrl repeats its key-down: only the first goes.
        if (down && *held)
            return;
        *held = down;
    }
    // Nothing is sent until the server has sent data on this connection.
    if (!app.dataSinceConnection.load())
        return;
    // Three little-endian 32-bit fields (message, wParam, lParam), written directly rather than
    // through a request slot.
    uint8_t data[12];
    wire::StoreU32(data, msg);
    wire::StoreU32(data + 4, static_cast<uint32_t>(wParam));
    wire::StoreU32(data + 8, static_cast<uint32_t>(lParam));
    SendDirectWrite(app, wire::kOffsetKeyData, data, sizeof data);
}

void OnCommand(WPARAM wParam)
{
    // An Actions item: high word 0 and both bytes of the low word equal; bit 7 marks a local item.
    const input::ActionsCommand c = input::DecodeActionsCommand(static_cast<uint32_t>(wParam));
    if (c.kind == input::ActionsCommand::kLocal)
        PerformActionsItem(App(), c.number);
    else if (c.kind == input::ActionsCommand::kServer)
        ActionsMenuRequest(static_cast<uint16_t>(c.number));
}

void OnCreate(KovelonApp& app, HWND hwnd)
{
    // Set first, so the title, repaint and hot key calls made during creation can reach the
    // window.
    app.main = hwnd;
    app.brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    // The log is opened before the creation settings are read, so that reading can already be
    // logged.
    if (LoggingWanted(app.log.options))
        OpenClientLog(app.log);
    ReadCreationSettings(app.profile, app.settings);
    app.store->settings.hotKeysLocal = app.settings.hotKeysLocal;
    LoadBackground(app);
    StartTimingThread(app);
}

void OnClose(KovelonApp& app, HWND hwnd)
{
    TestFaultPoint(kFaultClose);
    // IPC is refused and the connection marked down before the network thread and started programs
    // are told to close.
    app.refuseIpc = true;
    app.closing = true;
    app.quitting = true;
    app.baseDataRequested = false;
    app.connection = 0;
    UpdateStatusTitle(app);
    PostCloseToNetworkThread(app);
    CloseStartedPrograms(app);
    if (app.actionsMenu) {
        SetMenu(hwnd, nullptr);
        DestroyMenu(app.actionsMenu);
        app.actionsMenu = nullptr;
    }
    // Screen coordinates, as the start-up places the window: the placement's own rectangle is
    // relative to the work area and would creep with a taskbar at the top or left.
    if (IsIconic(hwnd) || IsZoomed(hwnd))
        ShowWindow(hwnd, SW_RESTORE);
    // GetWindowRect gives screen coordinates of the restored window, so the saved size is the
    // normal one and not the minimized or maximized one.
    RECT r{};
    if (GetWindowRect(hwnd, &r))
        WriteWindowSetting(app.profile, r.left, r.top, r.right - r.left, r.bottom - r.top);
    // This sends WM_DESTROY, which does the rest of the shut-down in OnDestroy.
    DestroyWindow(hwnd);
}

void OnDestroy(KovelonApp& app)
{
    TestFaultPoint(kFaultDestroy);
    // The network stops before the timing thread, and the timing thread before the store is reset,
    // so no tick runs on a reset store; the log closes only after the final summary.
    app.quitting = true;
    StopActionKeys(app);
    StopNetworkAndButtons(app);
    StopTimingThread(app);
    StoreReset(*app.store);
    if (app.connection.load() != 0)
        app.connection = -1;
    FinalSummary(app);
    CloseClientLog(app.log);
    if (app.brush)
        DeleteObject(app.brush);
    app.brush = nullptr;
    if (app.background)
        DeleteObject(app.background);
    app.background = nullptr;
    UnregisterHotKeys(app);
    // Ends the message loop.
    PostQuitMessage(0);
}

void OnPaint(KovelonApp& app, HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    TestFaultPoint(kFaultPaint);
    // In button-screen mode the bitmap is not drawn. Otherwise it is stretched to the whole client
    // area, and the old object is selected back before the memory DC is deleted.
    if (app.background && !app.settings.buttonScreen) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, app.background);
        BITMAP bm{};
        GetObjectA(app.background, sizeof bm, &bm);
        RECT rc;
        GetClientRect(hwnd, &rc);
        StretchBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
    }
    EndPaint(hwnd, &ps);
}

LRESULT Dispatch(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Request messages come first. The registered identifiers are compared only when nonzero,
    // since 0 would match WM_NULL.
    if (msg == kMsgLocalRequest || (app.ipcMessage != 0 && msg == app.ipcMessage) ||
        (app.ipcMessage2 != 0 && msg == app.ipcMessage2))
        return AcceptRequestMessage(app, hwnd, msg, wParam, lParam);
    // The TSR checklist's identifiers lie above the button keys' base: they are taken first.
    if (msg == WM_HOTKEY && ChecklistHotKey(app, static_cast<int>(wParam)))
        return 0;
    // The buttons may claim any message; when they do, their result is returned and the table
    // below is skipped.
    if (LRESULT handled = 0; ButtonsWindowMessage(app, hwnd, msg, wParam, lParam, &handled))
        return handled;
    switch (msg) {
    case WM_CREATE:
        OnCreate(app, hwnd);
        return 0;
    case WM_CLOSE:
        OnClose(app, hwnd);
        return 0;
    case WM_DESTROY:
        OnDestroy(app);
        return 0;
    case WM_PAINT:
        OnPaint(app, hwnd);
        return 0;
    case WM_SYSCOLORCHANGE:
        if (app.brush)
            DeleteObject(app.brush);
        app.brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
        return 0;
    case WM_HOTKEY:
        OnHotKey(app, static_cast<int>(wParam));
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        // Without SendKeyPresses the keys go on to DefWindowProc.
        if (app.settings.sendKeyPresses) {
            OnKey(app, msg, wParam, lParam);
            return 0;
        }
        break;
    case WM_COMMAND:
        OnCommand(wParam);
        // Breaks to DefWindowProc after handling.
        break;
    case WM_INPUT:
        RawInputMessage(app, lParam);
        break;  // DefWindowProc frees the raw input
    case WM_DEVICECHANGE:
        HidDeviceChangeMessage(wParam, lParam);
        // Returns TRUE for every device change notice.
        return 1;
    case kMsgAnswer:
        return 0;
    case kMsgValueDisplay:
        return OnValueDisplayMessage(wParam, lParam);
    case kMsgTextWindow:
        return lua::WndOpenMessage(hwnd, wParam, lParam);
    case kMsgSound:
        return OnSoundMessage(app, wParam);
    case kMsgKeySendCheck:
        ProcessKeySendsMessage(app);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        EfisFocusChanged(app, msg == WM_SETFOCUS);
        break;
    case kMsgTimer: {
        TickContext tick{&app};
        TimerTick(&tick);
        if (app.engine)
            ExpireKeptMappings(*app.engine, NowMs(false), false);
        return 0;
    }
    case kMsgShutdownCode:
        AppLog("Received shutdown offset code = %04X", static_cast<unsigned>(wParam & 0xFFFF));
        RaiseLuaCloseOnShutdown(app);
        TickFromStep6(app, static_cast<uint16_t>(wParam));
        return 0;
    case kMsgTestFault:
        // Only a program started unattended (by a test) takes this: it proves the error trap.
        ArmTestFault(app, static_cast<int>(wParam));
        return 0;
    case kMsgTestLocalCall:
        // Returns 0 without acting unless unattended. Read: the 16-bit value in the low word and
        // the call's result from bit 16; for example a value of 0x1234 with result 1 returns
        // 0x11234.
        if (!app.unattended)
            return 0;
        if (wParam == 0) {
            uint8_t value[2] = {};
            const int result = MyReadStateData(static_cast<uint32_t>(lParam), 2, value);
            return wire::LoadU16(value) | (result << 16);
        }
        {
            const uint8_t data[2] = {0x55, 0xAA};
            return MyWriteStateData(static_cast<uint32_t>(lParam), 2, data);
        }
    default:
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// done stays false when Dispatch faulted, and result then stays 0.
struct WindowCall {
    KovelonApp* app;
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result;
    bool done;
};

int WindowWork(void* ctx)
{
    auto& c = *static_cast<WindowCall*>(ctx);
    c.result = Dispatch(*c.app, c.hwnd, c.msg, c.wParam, c.lParam);
    c.done = true;
    return 0;
}

// Every message runs under the error trap; whatever it was, a fault is reported as the timer's.
LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    KovelonApp& app = App();
    // The nesting depth counts re-entrant calls and is reported in the log's counts.
    ++app.mainNest;
    WindowCall call{&app, hwnd, msg, wParam, lParam, 0, false};
    // The error trap is fatal, and the message and its parameters go to the report.
    Guarded("Main WM_MYTIMER", true, msg, wParam, static_cast<uintptr_t>(lParam), WindowWork, &call, 0);
    if (!call.done && msg == WM_DESTROY) {
        // The close the report posts cannot reach a window being destroyed: end the loop here.
        StopNetworkAndButtons(app);
        CloseClientLog(app.log);
        PostQuitMessage(0);
    }
    --app.mainNest;
    return call.result;
}

}  // namespace

void StopTimingThread(KovelonApp& app)
{
    // The thread checks the flag every 50 ms or so, so two seconds is normally enough. The handle
    // is closed and cleared even if the wait times out.
    app.timingRun = false;
    if (app.timingThread) {
        WaitForSingleObject(app.timingThread, 2000);
        CloseHandle(app.timingThread);
        app.timingThread = nullptr;
    }
}

bool RegisterMainClass(KovelonApp& app)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWindowProc;
    // Room for the dialog manager: the main window is created from a dialog template of this class.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.hInstance = app.instance;
    wc.hIcon = LoadIconA(app.instance, "FS98MAIN");
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = app.className.c_str();
    return RegisterClassExA(&wc) != 0;
}

HWND CreateMainWindow(KovelonApp& app)
{
    // A nonzero classInstance gives a plain overlapped window at 50,50 of 390 by 280. Otherwise
    // the window comes from the "FS98MAIN" dialog template with no dialog procedure.
    if (app.settings.classInstance != 0)
        return CreateWindowExA(0, app.className.c_str(), kCaption, WS_OVERLAPPEDWINDOW, 50, 50, 390, 280, nullptr,
                               nullptr, app.instance, nullptr);
    return CreateDialogParamA(app.instance, "FS98MAIN", nullptr, nullptr, 0);
}

void RegisterHotKeys(KovelonApp& app)
{
    struct Key {
        int slot;
        int number;
        const char* failure;
    } keys[] = {
        {kHotKeyLog, app.log.options.logHotKey, "!! ERROR: couldn't set requested Log hot key"},
        {kHotKeyLoadFlight, app.settings.loadFlightKey, "!! ERROR: couldn't set requested Load flight hot key"},
        {kHotKeySaveFlight, app.settings.saveFlightKey, "!! ERROR: couldn't set requested Save flight hot key"},
        {kHotKeyLoadPlan, app.settings.loadPlanKey, "!! ERROR: couldn't set requested Load plan hot key"},
        {kHotKeyCloseSession, app.settings.closeSessionKey, "!! ERROR: couldn't set requested Close Session hot key"},
    };
    for (const Key& k : keys) {
        // 0 means that key is not configured.
        if (k.number == 0)
            continue;
        if (RegisterNumberedHotKey(app.main, k.number)) {
            // The slot keeps the number used as the identifier, for UnregisterHotKeys.
            app.hotKeyIds[static_cast<size_t>(k.slot)] = k.number;
            continue;
        }
        AppLog("%s", k.failure);
        // A key that cannot be registered is cleared in the settings, so later code treats it as
        // not set; the log key also resets its logging state.
        switch (k.slot) {
        case kHotKeyLog:
            app.log.options.logHotKey = 0;
            app.log.options.hotKeyState = 0;
            break;
        case kHotKeyLoadFlight:
            app.settings.loadFlightKey = 0;
            break;
        case kHotKeySaveFlight:
            app.settings.saveFlightKey = 0;
            break;
        case kHotKeyLoadPlan:
            app.settings.loadPlanKey = 0;
            break;
        default:
            app.settings.closeSessionKey = 0;
            break;
        }
    }
}

void BuildActionsMenu(KovelonApp& app)
{
    // Items k = 1, 2, ... get k * 257 (both bytes k); from the first "+" item on, local items
    // count on from 0x8080 in the same steps.
    HMENU menu = CreateMenu();
    if (!menu)
        return;
    uint32_t id = 0;
    bool local = false;
    int items = 0;
    const std::string& list = app.settings.actions;
    // The list is split at commas and empty items are skipped. For "A,B,+C,D": A gets 0x0101, B
    // 0x0202, C 0x8080 and D 0x8181. After the first "+", every later item counts on as local,
    // with or without its own "+".
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        std::string item = list.substr(at, comma - at);
        at = comma + 1;
        if (item.empty())
            continue;
        if (item[0] == '+') {
            item.erase(0, 1);
            if (!local)
                id = 0x8080 - 257;
            local = true;
        }
        id += 257;
        // Numbers run out when the low seven bits reach 0x7F: item k = 127 of the first kind, or
        // the 128th local item at 0xFFFF. Either way the loop ends and no later items are added.
        if ((id & 0x7F) == 0x7F)
            break;  // no more numbers in this half
        AppendMenuA(menu, MF_STRING, id, item.c_str());
        ++items;
    }
    // With no items, no menu is attached and actionsMenu stays null.
    if (items == 0) {
        DestroyMenu(menu);
        return;
    }
    app.actionsMenu = menu;
    SetMenu(app.main, menu);
}

void UnregisterHotKeys(KovelonApp& app)
{
    // Every slot is zeroed, including those that were never registered.
    for (int& id : app.hotKeyIds) {
        if (id != 0)
            UnregisterHotKey(app.main, id);
        id = 0;
    }
}

void UpdateStatusTitle(KovelonApp& app)
{
    if (!app.main)
        return;
    std::string logPart;
    if (app.log.IsOpen() && app.log.options.logHotKey != 0)
        logPart = app.log.options.hotKeyState > 0 ? " - Logging" : " - Not logging";
    const bool connected = Connected(app);
    const std::string connectionPart = connected ? " - Connected" : " - Waiting for a connection";
    // While not connected, only bit 2 (value 4) of the byte at 0x333C is kept.
    if (!connected)
        app.store->Data[0x333C] &= 4;
    std::string countsPart;
    char text[96];
    if (app.settings.showCounts) {
        // The counts are the earlier totals plus the bytes still counting in the current period.
        std::snprintf(text, sizeof text, " - R=%lu,W=%lu",
                      static_cast<unsigned long>(app.log.perf.rxBytesTotal + app.log.perf.rxBytes),
                      static_cast<unsigned long>(app.log.perf.txBytesTotal + app.log.perf.txBytes));
        countsPart = text;
    } else if (app.settings.showRxFrameRate && connected) {
        std::snprintf(text, sizeof text, " - Rx: %d frames/sec", app.log.perf.lastRxFps);
        countsPart = text;
    }
    char title[512];
    std::snprintf(title, sizeof title, "%s%s%s%s", app.baseTitle.c_str(), logPart.c_str(), connectionPart.c_str(),
                  countsPart.c_str());
    // An unchanged title is not set again, which keeps frequent calls from the tick cheap.
    if (app.lastTitle == title)
        return;
    // Repaints only when the connection part changed. For example, going from "... - Waiting for a
    // connection" to connected finds no " - Connected" in the old title, so the window is
    // invalidated.
    const bool repaint = app.lastTitle.find(connectionPart) == std::string::npos;
    app.lastTitle = title;
    SetWindowTextA(app.main, title);
    if (repaint)
        InvalidateRect(app.main, nullptr, TRUE);
}

}  // namespace kovenet::client
