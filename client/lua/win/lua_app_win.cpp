// Kovelon's side of the script engine: its host seams, Initial.LUA at start, the auto-run timer, and the scripts' end at exit.
#include <windows.h>

#include <cstring>
#include <string>

#include "client/core/offset_store.h"
#include "client/core/win/kovelon_app.h"
#include "client/lua/autorun.h"
#include "client/lua/event_traps.h"
#include "client/lua/shared_globals.h"
#include "client/lua/win/com_win.h"
#include "client/lua/win/display_win.h"
#include "client/lua/win/ext_win.h"
#include "client/lua/win/hid_win.h"
#include "client/lua/win/intercept_win.h"
#include "client/lua/win/globals_transport_win.h"
#include "client/lua/win/scripts_win.h"
#include "client/lua/win/wnd_win.h"
#include "client/sound/win/sound_app_win.h"

namespace kovenet::client {

namespace {

// The auto-run scan's own timer on the main window (the scan runs on the main thread).
constexpr UINT_PTR kAutoRunTimerId = 0x4C554101;
// With a 250 ms period the scan is only asked about; AutoRunDue decides on each tick whether a
// real scan happens.
constexpr UINT kAutoRunTimerMs = 250;

// The auto-run state, plus the close-down flag and shutdown code as last seen, so ScanLuaAutoRun
// acts only when they change.
struct LuaSide {
    lua::AutoRunState autoRun;
    bool lastClosingDown = false;
    uint16_t lastShutdownCode = 0;
};

// Created once by InitEngine and never freed; while it is null, ScanLuaAutoRun and EndLuaScripts
// return at once.
LuaSide* luaSide = nullptr;
// With HID logging on: the main window hears of HID devices that come and go.
void* hidNotifications = nullptr;

// Calls each with the name and attributes of every non-folder *.LUA entry; folder is joined to the
// pattern directly, so it must end with a separator. A missing or empty folder makes
// FindFirstFileA fail, and nothing is listed.
void ListLuaFiles(void*, const std::string& folder, void (*each)(void*, const char*, uint32_t), void* eachCtx)
{
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "*.LUA").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            each(eachCtx, found.cFileName, found.dwFileAttributes);
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

// The scan's file seams: listing, resetting attributes to normal by path, and starting a script
// with parameter 0.
lua::AutoRunSeams WinAutoRunSeams()
{
    lua::AutoRunSeams seams;
    seams.list = ListLuaFiles;
    seams.setNormal = [](void*, const std::string& path) { SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL); };
    seams.start = [](void*, const std::string& path) { return lua::StartScript(path.c_str(), 0); };
    return seams;
}

// SetTimer with a callback runs this from the main window's message loop, so both steps run on the
// main thread.
void CALLBACK AutoRunTimer(HWND, UINT, UINT_PTR, DWORD)
{
    ScanLuaAutoRun(App());
    LuaEventProducersTick(App());
}

// A second call returns at once. Each host part (ext programs, displays, windows, sound, devices,
// HID, intercepts) is set up before InitScriptEngine copies the setup, and the globals transport
// and event producers start only after it.
void InitEngine(KovelonApp& app)
{
    if (luaSide)
        return;
    luaSide = new LuaSide();
    lua::ScriptEngineSetup setup;
    lua::ScriptHost& h = setup.host;
    h.ctx = &app;
    h.readState = [](void*, uint32_t offset, uint32_t size, void* destination) {
        return MyReadStateData(offset, size, destination);
    };
    h.writeState = [](void*, uint32_t offset, uint32_t size, const void* source) {
        return MyWriteStateData(offset, size, source);
    };
    h.localRequest = [](void*, uint8_t* area, size_t size, uint32_t timeoutMs) {
        return MyLocalRequest(area, size, timeoutMs) != 0;
    };
    h.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    h.tickMs = [](void*) { return static_cast<uint32_t>(GetTickCount()); };
    // The unsigned subtraction stays right across GetTickCount wrap: with a start of 0xFFFFFF00
    // and a current count of 0x100, the result is 0x200.
    h.elapsedMs = [](void* ctx) { return static_cast<uint32_t>(GetTickCount()) - static_cast<KovelonApp*>(ctx)->startTime; };
    h.debugOutput = [](void*, const char* text) { OutputDebugStringA(text); };
    h.startScript = [](void*, const char* path, int32_t param) { return lua::StartScript(path, param); };
    h.buttonCommand = [](void* ctx, uint32_t first, uint32_t second) {
        KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        // Button commands pass only with the button screen setting on; a nonzero SendMessageA
        // result counts as handled.
        if (!a.settings.buttonScreen)
            return false;
        return SendMessageA(a.main, WM_COMMAND, first, static_cast<LPARAM>(second)) != 0;
    };
    h.programFolder = app.programFolder.c_str();
    h.globals = &lua::ProgramGlobals();
    lua::ExtWinSetup ext;
    ext.ctx = &app;
    ext.clientLog = [](void*, const char* text) { AppLog("%s", text); };
    ext.keyLogging = [](void* ctx) { return static_cast<KovelonApp*>(ctx)->log.options.luaKeys; };
    ext.programFolder = app.programFolder;
    ext.mainWindow = app.main;
    lua::InitExtPrograms(ext);
    h.ext = lua::ExtWinOps();
    lua::InitValueDisplays(app.main);
    h.display = lua::DisplayWinOps();
    h.wnd = lua::InitWndWindows(app.main, app.settingsPath.c_str());
    h.sound = ProgramSoundPlayer();
    lua::InitComDevices([](const char* text) { AppLog("%s", text); });
    h.devices = &lua::ProgramDevices();
    h.hid = lua::InitHidDevices([](const char* text) { AppLog("%s", text); }, app.log.options.hid);
    // Registered only with HID logging on; otherwise, or when refused, hidNotifications stays
    // null.
    if (app.log.options.hid)
        hidNotifications = lua::RegisterHidNotifications(app.main);
    h.intercepts = lua::InitIntercepts();
    setup.ctx = &app;
    setup.clientLog = [](void*, const char* text) { AppLog("%s", text); };
    // Pumps only when called on the main window's thread; from any other thread it does nothing.
    setup.pump = [](void* ctx) {
        KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        if (GetWindowThreadProcessId(a.main, nullptr) == GetCurrentThreadId())
            MessageLoop(a.main, -1);
    };
    setup.logFolder = app.settings.luaLogPath;
    setup.clientName = app.computerName;
    setup.startTime = app.startTime;
    // Fails for a range outside the store; otherwise copies the bytes and returns whether all of
    // them are known, so the destination is filled even when false comes back.
    setup.readLocal = [](void* ctx, uint32_t offset, uint32_t size, void* destination) {
        const OffsetStore& s = *static_cast<KovelonApp*>(ctx)->store;
        if (!InStore(offset, size))
            return false;
        std::memcpy(destination, &s.Data[offset], size);
        return StoreAllKnown(s, offset, size);
    };
    lua::InitScriptEngine(setup);
    StartGlobalsTransport(app);
    StartLuaEventProducers(app);
    // The offset store tells the scripts' traps about new data; they cost nothing until registered.
    if (!app.store)
        return;
    StoreHooks& hooks = app.store->hooks;
    hooks.luaOffsetPoll = [](void*) { lua::PollOffsetTraps(lua::ProgramEvents()); };
    hooks.luaSimEventsRegistered = [](void*) { return lua::KindRegistered(lua::ProgramEvents(), lua::kEventSim); };
    hooks.luaSimEvent = [](void*, int event) { lua::RaiseSimEvent(lua::ProgramEvents(), static_cast<uint32_t>(event)); };
    if (!app.engine)
        return;
    // Writes an application makes to an intercepted offset go to the script, not to the server.
    app.engine->seams.luaWriteIntercept = [](void*, uint32_t offset, uint32_t size) {
        return lua::InterceptClaims(lua::ProgramEvents(), offset, size);
    };
    app.engine->seams.luaInterceptWrite = [](void*, uint32_t offset, uint32_t size, const uint8_t* data) {
        // Offsets from 0x10000 up do not fit in 16 bits and are dropped; 0x10001 would otherwise
        // become 1.
        if (offset < 0x10000)
            lua::InterceptWrite(lua::ProgramEvents(), static_cast<uint16_t>(offset), size, data);
    };
}

}  // namespace

// Initial.LUA starts before the timer is set, so it runs ahead of any auto-run scan.
void StartInitialScript(KovelonApp& app)
{
    InitEngine(app);
    lua::StartScript((app.programFolder + "Initial.LUA").c_str(), 0);
    SetTimer(app.main, kAutoRunTimerId, kAutoRunTimerMs, AutoRunTimer);
}

// Returns while the app is closing. The forced scan fires once per close-down, on the flag's
// change from false to true. A shutdown code that changes back to 0 is only recorded.
void ScanLuaAutoRun(KovelonApp& app)
{
    if (!luaSide || app.closing.load())
        return;
    LuaSide& side = *luaSide;
    // A simulator close-down asks for a forced scan; a shutdown request stops the 5-second scans.
    const bool closingDown = app.fsClosingDown.load();
    if (closingDown && !side.lastClosingDown)
        lua::AutoRunForce(side.autoRun);
    side.lastClosingDown = closingDown;
    if (app.lastShutdownCode != side.lastShutdownCode) {
        side.lastShutdownCode = app.lastShutdownCode;
        if (app.lastShutdownCode != 0)
            lua::AutoRunForget(side.autoRun);
    }
    const uint32_t now = AppNow();
    // AutoRunDue gets the store byte at 0x333C, the first data time and now, and decides whether
    // ScanAutoRun runs on this tick.
    if (!lua::AutoRunDue(side.autoRun, app.store->Data[0x333C], app.store->firstDataTime, now))
        return;
    lua::ScanAutoRun(side.autoRun, app.programFolder, WinAutoRunSeams(), now);
}

// Teardown order: the timer dies first, so no scan starts new scripts. CLOSE goes out while
// scripts still run. Then scripts are killed before the devices, ext programs, globals and
// transport they use are closed.
void EndLuaScripts(KovelonApp& app)
{
    if (!luaSide)
        return;
    if (app.main)
        KillTimer(app.main, kAutoRunTimerId);
    // Scripts that asked for the simulator's CLOSE get a second to act on it.
    if (lua::KindRegistered(lua::ProgramEvents(), lua::kEventSim) && lua::RaiseSimEvent(lua::ProgramEvents(), 1))
        Sleep(1000);
    lua::KillAllScripts();
    lua::CloseAllDevices(lua::ProgramDevices());
    lua::EndExtPrograms();
    lua::ClearGlobals(lua::ProgramGlobals());
    CloseGlobalsTransport();
}

LRESULT OnValueDisplayMessage(WPARAM wParam, LPARAM lParam)
{
    return lua::ValueDisplayMessage(wParam, lParam);
}

// Sets the pointer to null after unregistering, so a second call passes null.
void ReleaseLuaAndHid(KovelonApp&)
{
    lua::UnregisterHidNotifications(hidNotifications);
    hidNotifications = nullptr;
}

void HidDeviceChangeMessage(WPARAM wParam, LPARAM lParam)
{
    lua::HidDeviceChange(wParam, lParam);
}

}  // namespace kovenet::client
