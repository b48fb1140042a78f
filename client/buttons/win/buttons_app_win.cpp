// Buttons in Kovelon: the scanning thread and the blocks it causes, ButtonKeys hot keys.
#include "client/buttons/win/buttons_app_win.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/buttons/button_keys.h"
#include "client/buttons/button_scan.h"
#include "client/buttons/win/button_screen_win.h"
#include "client/buttons/win/joystick_win.h"
#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"
#include "client/goflight/win/goflight_app_win.h"

namespace kovenet::client {

namespace {

// Caps how many times one block is re-posted while the client is not connected.
constexpr int kMaxRetries = 25;

// Everything of this layer; one per process, as the main window is.
struct ButtonsSide {
    // Held by the scanner for one scan and by the main thread while it copies the snapshot or
    // changes the scripted joysticks.
    std::mutex lock;
    buttons::ScannerState scanner;
    buttons::JoySeams seams;
    bool epicTried = false;
    HANDLE thread = nullptr;
    std::atomic<bool> go{false};
    std::atomic<bool> running{false};
    // The thread had to be terminated, perhaps inside a scan: the lock may never be free again.
    bool terminated = false;
    // The scanner sleeps this many milliseconds between scans; StopButtonScanning also adds it to
    // its wait.
    uint32_t interval = 20;
    HWND main = nullptr;
    std::array<uint8_t, buttons::kVirtualButtonBytes> own{};
    // These retry counters are reset only when a block is actually built, which requires a
    // connection.
    int changeRetries = 0;
    int keyRetries = 0;
    std::atomic<bool> keysInUse{false};
    std::vector<int> hotKeyIds;
    // Scripted joysticks (tests): chosen by the first kMsgTestJoystick.
    bool scripted = false;
    // The scripted state, indexed by joystick id, is written by TestJoystick under the lock and
    // read by GetPosEx through the seams.
    std::array<bool, buttons::kJoysticks> present{};
    std::array<uint32_t, buttons::kJoysticks> words{};
    std::array<uint32_t, buttons::kJoysticks> povs{};
};

ButtonsSide& Side()
{
    static ButtonsSide side;
    return side;
}

bool BasicLog(const KovelonApp& app)
{
    // Basic logging is bit 0 of the log level.
    return (app.log.options.level & 1) != 0;
}

bool KeyHookLog(const KovelonApp& app)
{
    return app.log.options.keys || app.log.options.debug != 0;
}

bool Connected(const KovelonApp& app)
{
    return app.connection.load() != 0 && !app.waiting.load();
}

// The one joystick call: the real one, or the scripted joysticks once a test has set them.
uint32_t GetPosEx(void* ctx, uint32_t id, buttons::JoyInfo* info)
{
    auto& s = *static_cast<ButtonsSide*>(ctx);
    if (!s.scripted)
        return buttons::WinJoyGetPosEx(nullptr, id, info);
    // When scripting is on, unknown or absent joysticks report unplugged. So does any call
    // carrying the EPIC flags, so scripted runs never take the EPIC path.
    if (id >= buttons::kJoysticks || !s.present[id] || info->dwFlags == buttons::kEpicFlags)
        return 167;  // JOYERR_UNPLUGGED
    // A present scripted joystick reports its set button word and POV, and returns 0 for success.
    info->dwButtons = s.words[id];
    info->dwPOV = s.povs[id];
    return 0;
}

void ScanLog(void*, const char* text)
{
    AppLog("%s", text);
}

DWORD WINAPI ButtonThread(void* param)
{
    auto& s = *static_cast<ButtonsSide*>(param);
    s.running = true;
    while (s.go.load()) {
        // The sleep comes before the scan, and go is checked again after it, so a stop during the
        // sleep ends the loop without one more scan.
        Sleep(s.interval);
        if (!s.go.load())
            break;
        buttons::ScanResult r;
        {
            // The lock covers only the scan; the message is posted after the lock is released.
            std::lock_guard<std::mutex> hold(s.lock);
            s.seams.basicLog = BasicLog(App());
            r = buttons::ScanJoysticks(s.scanner, s.seams, NowMs(false));
        }
        // Only a scan that saw a change posts a message, and the scan's own wParam is passed on.
        if (r.changed)
            PostMessageA(s.main, kMsgButtonChange, r.wParam, 0);
    }
    s.running = false;
    return 0;
}

void RegisterButtonKeys(KovelonApp& app)
{
    ButtonsSide& s = Side();
    for (const buttons::ButtonKeyDef& k : buttons::ReadButtonKeys(app.profile)) {
        // A key that fails to register is logged and skipped. keysInUse becomes true only after at
        // least one registration succeeds.
        if (!RegisterHotKey(app.main, k.id, k.modifiers, static_cast<UINT>(k.vk))) {
            AppLog("Error: failed to register ButtonKey %s=%d,%d", k.name.c_str(), k.vk, k.shifts);
            continue;
        }
        s.hotKeyIds.push_back(k.id);
        s.keysInUse = true;
    }
}

void OnButtonKey(KovelonApp& app, int id)
{
    ButtonsSide& s = Side();
    // The button number is the hot-key id modulo kButtonKeyIdBase; numbers past the virtual
    // buttons are ignored.
    const int n = id % buttons::kButtonKeyIdBase;
    if (n >= buttons::kVirtualButtons)
        return;
    const uint32_t offset = buttons::kOffsetVirtualButtons + static_cast<uint32_t>(n >> 3);
    const buttons::VirtualButtonWrite w = buttons::ApplyButtonKey(s.own, id, app.store->Data[offset]);
    // When ApplyButtonKey reports no valid write, nothing is stored or sent.
    if (!w.valid)
        return;
    app.store->Data[w.offset] = w.value;
    // The block goes out through the same kMsgButtonKey path as a screen button.
    PostMessageA(app.main, kMsgButtonKey, w.value, static_cast<LPARAM>(w.offset));
}

// Not connected: the message comes back up to 25 times, 1 ms apart; then the change is dropped
// (the snapshot keeps the state, so the next change carries it).
bool RetryLater(KovelonApp& app, int& retries, UINT msg, WPARAM wParam, LPARAM lParam, const char* text)
{
    // Once connected, the caller goes on to build its block.
    if (Connected(app))
        return false;
    // Even past the cap this returns true, so the caller drops the message. The counter stays at
    // 25 until a block is built, so while disconnected every later message is dropped at once.
    if (retries < kMaxRetries) {
        ++retries;
        // The 1 ms sleep runs on the main thread before the message is re-posted.
        Sleep(1);
        PostMessageA(app.main, msg, wParam, lParam);
        if (BasicLog(app))
            AppLog("%s", text);
    }
    return true;
}

void SendButtonChangeBlock(KovelonApp& app, WPARAM wParam, LPARAM lParam)
{
    ButtonsSide& s = Side();
    WriteGoFlightTrace(app);
    if (BasicLog(app))
        AppLog("Preparing button change block");
    if (RetryLater(app, s.changeRetries, kMsgButtonChange, wParam, lParam, "Retrying button change block"))
        return;
    // After TerminateThread the lock may never be free again, so change blocks stop here instead
    // of waiting on it.
    if (s.terminated)
        return;
    buttons::JoySnapshot snapshot;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Only the snapshot copy is done under the lock; the block is built from the copy without
        // it.
        snapshot = s.scanner.snapshot;
    }
    std::vector<uint8_t> block = buttons::BuildButtonChangeBlock(snapshot, static_cast<uint32_t>(wParam),
                                                                 static_cast<uint32_t>(lParam));
    s.changeRetries = 0;
    if (block.empty())
        return;
    NetSendBytes(app, std::move(block));
    if (BasicLog(app))
        AppLog("Button change block sent");
}

void SendButtonKeyBlock(KovelonApp& app, WPARAM value, LPARAM offset)
{
    ButtonsSide& s = Side();
    if (BasicLog(app))
        AppLog("Preparing buttonkey block");
    if (RetryLater(app, s.keyRetries, kMsgButtonKey, value, offset, "Retrying buttonkey block"))
        return;
    const uint32_t at = static_cast<uint32_t>(offset);
    // Offsets outside the virtual-button bytes are dropped, so no block is built for them.
    if (at < buttons::kOffsetVirtualButtons || at >= buttons::kOffsetVirtualButtons + buttons::kVirtualButtonBytes)
        return;
    std::vector<uint8_t> block = buttons::BuildButtonKeyBlock(at, static_cast<uint8_t>(value));
    s.keyRetries = 0;
    if (block.empty())
        return;
    if (KeyHookLog(app))
        ClientBlockDump(app.log, block.data(), 2, block.size(), static_cast<long>(block.size()));
    NetSendBytes(app, std::move(block));
    if (BasicLog(app) || KeyHookLog(app))
        AppLog("Buttonkey block sent");
}

void TestJoystick(KovelonApp& app, WPARAM wParam, LPARAM lParam)
{
    ButtonsSide& s = Side();
    // Scripting is accepted only in unattended runs, and never after a termination, because it
    // takes the lock.
    if (!app.unattended || s.terminated)
        return;
    std::lock_guard<std::mutex> hold(s.lock);
    // The low four bits pick the joystick; once any message arrives, the real joystick call is no
    // longer used.
    const size_t i = wParam & 15;
    s.scripted = true;
    // With bit 8 set, the joystick is marked absent, so it reads as unplugged.
    s.present[i] = (wParam & 0x100) == 0;
    const uint32_t pov = static_cast<uint32_t>(wParam >> 16) & 0xFFFF;
    // The message has only 16 bits for the POV, so 0xFFFF stands for the full 32-bit centred
    // value.
    s.povs[i] = pov == 0xFFFF ? 0xFFFFFFFFu : pov;
    s.words[i] = static_cast<uint32_t>(lParam);
}

}  // namespace

void StartButtons(KovelonApp& app)
{
    Side().main = app.main;
    RegisterButtonKeys(app);
    StartButtonScreen(app);
}

bool ButtonKeysInUse()
{
    return Side().keysInUse.load();
}

void StartButtonScanning(KovelonApp& app)
{
    ButtonsSide& s = Side();
    // GoFlight is started on every call with a positive interval, before the check for an existing
    // thread.
    if (app.settings.buttonScanInterval > 0)
        StartGoFlight(app);
    // The thread starts only once, and never again after it has been terminated.
    if (app.settings.buttonScanInterval <= 0 || s.thread || s.terminated)
        return;
    s.main = app.main;
    s.interval = static_cast<uint32_t>(app.settings.buttonScanInterval);
    // The EPIC buffer is tried once per process. A failure is only logged, and scanning goes on
    // without EPIC.
    if (!s.epicTried) {
        s.epicTried = true;
        std::string why;
        if (!buttons::AllocEpicBuffer(s.seams, &why))
            AppLog("%s", why.c_str());
    }
    // The seams are filled in before the thread starts, because the thread's first scan uses them.
    s.seams.ctx = &s;
    s.seams.getPosEx = GetPosEx;
    s.seams.log = ScanLog;
    s.go = true;
    s.thread = CreateThread(nullptr, 0, ButtonThread, &s, 0, nullptr);
    // If the thread could not be created, go is cleared so no state suggests a running scanner.
    if (!s.thread)
        s.go = false;
    AppLog("%s", s.thread ? "Button Thread Started" : "Button Thread Failed");
}

void StopButtonScanning(KovelonApp&)
{
    ButtonsSide& s = Side();
    StopGoFlight();
    // With no thread, for example on a second call, only GoFlight is stopped.
    if (!s.thread)
        return;
    s.go = false;
    // The thread is given one full interval plus 2 seconds to see go cleared and leave its loop.
    if (WaitForSingleObject(s.thread, s.interval + 2000) != WAIT_OBJECT_0) {
        // A joystick driver that never returns holds the thread: it must not hold the exit too.
        TerminateThread(s.thread, 0);
        // A terminated thread never reaches its own running = false, so it is cleared here.
        s.running = false;
        s.terminated = true;
    }
    CloseHandle(s.thread);
    s.thread = nullptr;
    AppLog("Button Thread Terminated");
}

bool ButtonsWindowMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    *result = 0;
    switch (msg) {
    case kMsgButtonChange:
        SendButtonChangeBlock(app, wParam, lParam);
        return true;
    case kMsgButtonKey:
        SendButtonKeyBlock(app, wParam, lParam);
        return true;
    case WM_HOTKEY:
        // Hot-key ids below kButtonKeyIdBase are not ButtonKeys, so they are left for other
        // handlers.
        if (static_cast<int>(wParam) < buttons::kButtonKeyIdBase)
            return false;
        OnButtonKey(app, static_cast<int>(wParam));
        return true;
    case kMsgTestJoystick:
        TestJoystick(app, wParam, lParam);
        return true;
    default:
        // Any other message goes to the ButtonScreen, which returns false while it is off.
        return ButtonScreenMessage(app, hwnd, msg, wParam, lParam, result);
    }
}

}  // namespace kovenet::client
