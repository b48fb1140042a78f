// Main window: class and creation, the window procedure's message table, timing thread, timer tick, hot keys and status title.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"
#include "wire/le.h"

namespace kovenet::client {

namespace {

constexpr uint16_t kShutDown = 0xABCD;
constexpr uint16_t kCloseDown = 0xDCBA;
constexpr uint16_t kOtherCode = 0xADBC;
constexpr uint32_t kForgetClosingMs = 60000;
constexpr int kHotKeyLog = 0;
constexpr int kHotKeyLoadFlight = 1;
constexpr int kHotKeySaveFlight = 2;
constexpr int kHotKeyLoadPlan = 3;
constexpr int kHotKeyCloseSession = 4;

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
    if (app.timingThread)
        return;
    app.timingRun = true;
    app.timingThread = CreateThread(nullptr, 0, TimingThread, &app, 0, nullptr);
    if (app.timingThread)
        SetThreadPriority(app.timingThread, THREAD_PRIORITY_HIGHEST);
    if (app.log.options.level & 1)
        AppLog("%s", app.timingThread ? "Timing Thread Started" : "Timing Thread Failed!");
}

bool Connected(const KovelonApp& app)
{
    return app.connection.load() != 0 && !app.waiting.load();
}

// A hot key number: virtual key N mod 1000, Shift and Ctrl from the thousands digit.
bool RegisterNumberedHotKey(HWND hwnd, int number)
{
    if (number <= 0)
        return false;
    const int digit = number / 1000;
    UINT modifiers = 0;
    if (digit & 1)
        modifiers |= MOD_SHIFT;
    if (digit & 2)
        modifiers |= MOD_CONTROL;
    return RegisterHotKey(hwnd, number, modifiers, static_cast<UINT>(number % 1000)) != 0;
}

// Switching the PC off belongs to AllowShutdown=Yes only; with "APP" the client just closes itself.
void SwitchPcOff(KovelonApp& app)
{
    app.pcShutdownPending = false;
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
    StopNetworkAndButtons(app);
    if (app.connection.load() != 0)
        app.connection = -1;
    PerformanceSummary(app.log, false, NowMs(false));
    PostMessageA(app.main, WM_CLOSE, 0, 0);
    Sleep(5000);
    StopFileCopyService(app);
    ExitWindowsEx(EWX_POWEROFF, SHTDN_REASON_MAJOR_APPLICATION);
}

void ShutdownHandling(KovelonApp& app, uint16_t word, uint32_t now)
{
    OffsetStore& s = *app.store;
    uint16_t param = 0;
    bool fsClosing = false;
    if (word == kShutDown || word == kCloseDown || word == kOtherCode) {
        param = word;
        fsClosing = true;
        wire::StoreU16(&s.Data[0x3320], s.shutdown.lastOtherCode);
    } else if (s.shutdown.requested && now - s.shutdown.time > 5000) {
        param = s.shutdown.code;
        s.shutdown.requested = false;
    }
    bool actedOnShutDown = false;
    if (app.settings.allowShutdown != 0 && (param == kShutDown || param == kCloseDown) &&
        param != app.lastShutdownCode && !app.pcShutdownPending) {
        AppLog("Shutdown request received! (param=%04X)", param);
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
    if (fsClosing && !actedOnShutDown && param != app.lastShutdownCode) {
        AppLog("FS closing down (param=%04X), disconnecting", param);
        PerformanceSummary(app.log, true, now);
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


struct TickContext {
    KovelonApp* app;
};

int TimerTick(void* ctx)
{
    KovelonApp& app = *static_cast<TickContext*>(ctx)->app;
    const uint32_t now = NowMs(false);
    if (now - app.lastMailslotCheck >= 1000) {
        app.lastMailslotCheck = now;
        CheckCloserMailslot(app);
    }
    if (const uintptr_t address = app.testFaultAddress.exchange(0))
        *reinterpret_cast<volatile int*>(address) = 1;
    const uint16_t word = wire::LoadU16(&app.store->Data[0x3320]);
    if (app.pcShutdownPending && now - app.pcShutdownAskedAt > 5000)
        SwitchPcOff(app);
    if (AppDebug() && now - app.lastTimerOkLog >= 5000) {
        app.lastTimerOkLog = now;
        AppLog("WM_MYTIMER still okay in main thread");
    }
    if (now - app.lastPerfStep >= 1990) {
        app.lastPerfStep = now;
        const int rate = ReceivePerfStep(app.log, now, false, Connected(app));
        if (rate >= 0 && app.settings.showRxFrameRate)
            UpdateStatusTitle(app);
    }
    if (app.settings.showCounts)
        UpdateStatusTitle(app);
    ShutdownHandling(app, word, now);
    if (app.fsClosingDown && now - app.closingDownTime >= kForgetClosingMs) {
        app.fsClosingDown = false;
        app.lastShutdownCode = 0;
    }
    BaseDataAndPolling(app);
    return 0;
}

void OnHotKey(KovelonApp& app, int id)
{
    if (app.log.options.logHotKey != 0 && id == app.log.options.logHotKey) {
        ToggleLogHotKey(app.log.options);
        ApplyCoreLogConfig(app.log, app.settings, app.store->log);
        UpdateStatusTitle(app);
        return;
    }
    // Flight, plan and session keys need data from the server (next issues).
}

void OnCreate(KovelonApp& app, HWND hwnd)
{
    app.main = hwnd;
    app.brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    if (LoggingWanted(app.log.options))
        OpenClientLog(app.log);
    ReadCreationSettings(app.profile, app.settings);
    app.store->settings.hotKeysLocal = app.settings.hotKeysLocal;
    if (!app.settings.background.empty())
        app.background = static_cast<HBITMAP>(
            LoadImageA(nullptr, app.settings.background.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    StartTimingThread(app);
}

void OnClose(KovelonApp& app, HWND hwnd)
{
    app.refuseIpc = true;
    app.closing = true;
    app.quitting = true;
    app.baseDataRequested = false;
    app.connection = 0;
    UpdateStatusTitle(app);
    PostCloseToNetworkThread(app);
    CloseStartedPrograms(app);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (GetWindowPlacement(hwnd, &wp)) {
        const RECT& r = wp.rcNormalPosition;
        WriteWindowSetting(app.profile, r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
    DestroyWindow(hwnd);
}

void OnDestroy(KovelonApp& app)
{
    app.quitting = true;
    StopNetworkAndButtons(app);
    StopTimingThread(app);
    StoreReset(*app.store);
    if (app.connection.load() != 0)
        app.connection = -1;
    const BufferPool& b = app.engine->buffers;
    app.log.buffers = {b.maxInUse.load(), b.allocated.load(), b.freed.load(), b.refused.load()};
    PerformanceSummary(app.log, false, NowMs(false));
    CloseClientLog(app.log);
    if (app.brush)
        DeleteObject(app.brush);
    app.brush = nullptr;
    if (app.background)
        DeleteObject(app.background);
    app.background = nullptr;
    for (int i = 0; i < static_cast<int>(app.hotKeysSet.size()); ++i)
        if (app.hotKeysSet[static_cast<size_t>(i)])
            UnregisterHotKey(app.main, i);
    PostQuitMessage(0);
}

void OnPaint(KovelonApp& app, HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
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
    if (msg == kMsgLocalRequest || (app.ipcMessage != 0 && msg == app.ipcMessage) ||
        (app.ipcMessage2 != 0 && msg == app.ipcMessage2))
        return AcceptRequestMessage(app, hwnd, msg, wParam, lParam);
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
    case WM_DEVICECHANGE:
        return 1;
    case kMsgAnswer:
        return 0;
    case kMsgTimer: {
        TickContext tick{&app};
        Guarded("Main WM_MYTIMER", true, msg, wParam, static_cast<uintptr_t>(lParam), TimerTick, &tick, 0);
        return 0;
    }
    case kMsgShutdownCode:
        AppLog("Received shutdown offset code = %04X", static_cast<unsigned>(wParam & 0xFFFF));
        ShutdownHandling(app, static_cast<uint16_t>(wParam), NowMs(false));
        return 0;
    case kMsgTestFault:
        // Only a program started unattended (by a test) takes this: it proves the error trap.
        if (app.unattended)
            app.testFaultAddress = 0x10;
        return 0;
    case kMsgTestLocalCall:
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

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    KovelonApp& app = App();
    ++app.mainNest;
    const LRESULT result = Dispatch(app, hwnd, msg, wParam, lParam);
    --app.mainNest;
    return result;
}

}  // namespace

void StopTimingThread(KovelonApp& app)
{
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
        if (k.number == 0)
            continue;
        if (RegisterNumberedHotKey(app.main, k.number)) {
            app.hotKeysSet[static_cast<size_t>(k.slot)] = true;
            continue;
        }
        AppLog("%s", k.failure);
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

void UpdateStatusTitle(KovelonApp& app)
{
    if (!app.main)
        return;
    std::string logPart;
    if (app.log.IsOpen() && app.log.options.logHotKey != 0)
        logPart = app.log.options.hotKeyState > 0 ? " - Logging" : " - Not logging";
    const bool connected = Connected(app);
    const std::string connectionPart = connected ? " - Connected" : " - Waiting for a connection";
    if (!connected)
        app.store->Data[0x333C] &= 4;
    std::string countsPart;
    char text[96];
    if (app.settings.showCounts) {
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
    if (app.lastTitle == title)
        return;
    const bool repaint = app.lastTitle.find(connectionPart) == std::string::npos;
    app.lastTitle = title;
    SetWindowTextA(app.main, title);
    if (repaint)
        InvalidateRect(app.main, nullptr, TRUE);
}

}  // namespace kovenet::client
