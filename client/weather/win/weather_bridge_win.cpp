// Kovelon's weather bridge window: the hidden "ASE WX Requester" window, its timers and ASE's replies.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/core/offset_store.h"
#include "client/core/win/kovelon_app.h"
#include "client/core/win/message_filter_win.h"
#include "client/weather/weather_bridge.h"

namespace kovenet::client {

namespace {

// Hosts the weather bridge in a hidden popup window. CreateWeatherBridgeWindow fills the seams
// with the offset store, the local write path, FindWindowA and SendMessageTimeoutA, and then
// creates the window, whose WM_CREATE starts the three timers. BridgeProc passes each timer to its
// tick function and each WM_COPYDATA to WeatherReply. The window's own handle goes as wParam with
// every request. The single global BridgeSide is set before the window is created, so WM_CREATE
// already finds it.
constexpr const char kBridgeName[] = "ASE WX Requester";
constexpr const char kAseTitle[] = "AS IPC Server";
constexpr UINT_PTR kDetectTimer = 1;
constexpr UINT_PTR kRequestTimer = 2;
// Timer ids, matched against wParam in BridgeProc's WM_TIMER.
constexpr UINT_PTR kNewRequestTimer = 3;
// An ASE that stops answering must not hold the main thread; while waiting, messages sent to this
// thread (ASE may answer at once) are still handled, as a plain SendMessage would.
constexpr UINT kAseTimeoutMs = 5000;

struct BridgeSide {
    weather::WeatherBridge bridge;
    HWND window = nullptr;
    // Detect, request and check periods in milliseconds, in that order; TestIntervals may replace
    // them before WM_CREATE reads them.
    UINT intervals[3] = {12000, 5000, 200};
};

BridgeSide* bridgeSide = nullptr;

// Tests (unattended mode only) may shorten the timers: KOVELON_TEST_WX_TIMERS=detect,request,check.
void TestIntervals(KovelonApp& app, UINT* intervals)
{
    char value[64] = {};
    // Ignored outside unattended mode, or when the variable is unset.
    if (!app.unattended || GetEnvironmentVariableA("KOVELON_TEST_WX_TIMERS", value, sizeof value) == 0)
        return;
    unsigned a = 0, b = 0, c = 0;
    // All three values must parse and each be at least 10, otherwise all defaults stay;
    // "100,50,20" is used, but "100,5,20" changes nothing.
    if (std::sscanf(value, "%u,%u,%u", &a, &b, &c) == 3 && a >= 10 && b >= 10 && c >= 10) {
        intervals[0] = a;
        intervals[1] = b;
        intervals[2] = c;
    }
}

weather::WeatherSeams BridgeSeams(KovelonApp& app)
{
    weather::WeatherSeams s;
    s.ctx = &app;
    s.read = [](void* ctx, uint32_t offset, uint32_t size, void* destination) {
        const KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        // Reads outside the store, or before the store exists, give zeros.
        if (a.store && InStore(offset, size))
            std::memcpy(destination, &a.store->Data[offset], size);
        else
            std::memset(destination, 0, size);
    };
    s.statusKnown = [](void* ctx) {
        const KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        // True only when the store exists and the status byte is marked known.
        return a.store && StoreAllKnown(*a.store, weather::kStatusOffset, 1);
    };
    s.write = [](void*, uint32_t offset, uint32_t size, const void* source) {
        MyWriteStateData(offset, size, source);
    };
    s.findAse = [](void*) { return reinterpret_cast<uintptr_t>(FindWindowA(nullptr, kAseTitle)); };
    // A timeout, a hung receiver or a failed send gives 0, which WeatherDetect treats as no answer
    // to the probe.
    s.send = [](void*, uintptr_t window, uint32_t kind, const uint8_t* record) -> intptr_t {
        COPYDATASTRUCT cds{};
        cds.dwData = kind;
        cds.cbData = weather::kRecordSize;
        cds.lpData = const_cast<uint8_t*>(record);
        DWORD_PTR result = 0;
        // Waits at most kAseTimeoutMs.
        if (!SendMessageTimeoutA(reinterpret_cast<HWND>(window), WM_COPYDATA,
                                 reinterpret_cast<WPARAM>(bridgeSide ? bridgeSide->window : nullptr),
                                 reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL | SMTO_ABORTIFHUNG, kAseTimeoutMs, &result))
            return 0;
        return static_cast<intptr_t>(result);
    };
    s.connection = [](void* ctx) { return static_cast<KovelonApp*>(ctx)->connection.load(); };
    s.log = [](void*, const char* text) { AppLog("%s", text); };
    s.aseLog = [](void* ctx) { return static_cast<KovelonApp*>(ctx)->log.options.weather; };
    return s;
}

LRESULT CALLBACK BridgeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive while bridgeSide is null start no timers and reach no bridge function.
    BridgeSide* side = bridgeSide;
    switch (msg) {
    case WM_CREATE:
        if (side) {
            // The periods come from intervals as TestIntervals may have changed them.
            SetTimer(hwnd, kDetectTimer, side->intervals[0], nullptr);
            SetTimer(hwnd, kRequestTimer, side->intervals[1], nullptr);
            SetTimer(hwnd, kNewRequestTimer, side->intervals[2], nullptr);
        }
        return 0;
    case WM_DESTROY:
        // The timers belong to the window, so they stop with it.
        KillTimer(hwnd, kDetectTimer);
        KillTimer(hwnd, kRequestTimer);
        KillTimer(hwnd, kNewRequestTimer);
        return 0;
    case WM_TIMER:
        if (!side)
            return 0;
        if (wParam == kDetectTimer)
            weather::WeatherDetect(side->bridge);
        else if (wParam == kRequestTimer)
            weather::WeatherRequestTick(side->bridge);
        else if (wParam == kNewRequestTimer)
            weather::WeatherNewRequestTick(side->bridge);
        return 0;
    case WM_COPYDATA: {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!side || !cds)
            return 0;
        // wParam is the sender's window handle, which WeatherReply compares with the ASE window. A
        // null lpData is passed with size 0, which WeatherReply answers without reading.
        return weather::WeatherReply(side->bridge, reinterpret_cast<uintptr_t>(reinterpret_cast<HWND>(wParam)),
                                     static_cast<const uint8_t*>(cds->lpData), cds->lpData ? cds->cbData : 0);
    }
    default:
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Lets WM_COPYDATA through the message filter for this window when the per-window call exists,
// else for the whole process, else not at all.
void AllowCopyData(HWND window)
{
    const MessageFilterCalls calls = FindMessageFilterCalls();
    if (calls.perWindow)
        calls.perWindow(window, WM_COPYDATA, kMessageFilterAllow, nullptr);
    else if (calls.perProcess)
        calls.perProcess(WM_COPYDATA, kMessageFilterAllow);
}

}  // namespace

void CreateWeatherBridgeWindow(KovelonApp& app)
{
    // Only one bridge is ever made; later calls return at once.
    if (bridgeSide)
        return;
    bridgeSide = new BridgeSide();
    bridgeSide->bridge.seams = BridgeSeams(app);
    TestIntervals(app, bridgeSide->intervals);
    WNDCLASSA wc{};
    wc.lpfnWndProc = BridgeProc;
    wc.hInstance = app.instance;
    wc.lpszClassName = kBridgeName;
    // If registration or creation fails, window stays null, so no timers start and the filter is
    // not changed, while bridgeSide and its seams remain.
    RegisterClassA(&wc);
    bridgeSide->window = CreateWindowExA(0, kBridgeName, kBridgeName, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                         app.instance, nullptr);
    if (bridgeSide->window)
        AllowCopyData(bridgeSide->window);
}

}  // namespace kovenet::client
