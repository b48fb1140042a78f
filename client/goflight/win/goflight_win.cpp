// GoFlight library in the client (loading GFDEV.DLL, its callbacks on the library's thread, unloading).
//
// The library's callbacks carry no context, so the one loaded library and the program's GoFlight
// state are reached through this file's single state struct.
#include "client/goflight/win/goflight_win.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/goflight/goflight.h"
#include "client/lua/event_traps.h"

namespace kovenet::goflight {

namespace {

// This message is only posted, never sent, so the library's thread never waits on the window's
// thread.
constexpr UINT kMsgButtonChange = WM_USER + 5;
// The Path value under this key names the folder that is searched when the plain DLL name is not
// found.
constexpr char kAppPathKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\GFConfig.exe";

using InitFn = int(KOVENET_GFCALL*)(int);
using TerminateFn = void(KOVENET_GFCALL*)();
using InputCallback = int(KOVENET_GFCALL*)(int model, int unit, void* data);
using RegisterInputFn = int(KOVENET_GFCALL*)(InputCallback);
using ConnectCallback = int(KOVENET_GFCALL*)();
using RegisterConnectFn = int(KOVENET_GFCALL*)(ConnectCallback);
using UnregisterConnectFn = void(KOVENET_GFCALL*)();

// Load, unload and the callbacks share this one instance. A non-null module is the loaded flag.
// ForgetSetup clears module, terminate and path together, while setup and frequency persist.
struct GfWin {
    HMODULE module = nullptr;
    std::string path;
    TerminateFn terminate = nullptr;
    GfWinSetup setup;
    LARGE_INTEGER frequency{};
};

GfWin& State()
{
    static GfWin s;
    return s;
}

void Log(const char* line)
{
    const GfWin& s = State();
    if (s.setup.log)
        s.setup.log(s.setup.ctx, line);
}

// Uses the performance counter when its frequency is known and the query works, otherwise
// GetTickCount. Either result is cut to 32 bits, so it wraps.
uint32_t PreciseMs()
{
    const GfWin& s = State();
    LARGE_INTEGER now;
    if (s.frequency.QuadPart <= 0 || !QueryPerformanceCounter(&now))
        return GetTickCount();
    return static_cast<uint32_t>(now.QuadPart * 1000 / s.frequency.QuadPart);
}

// Through void (*)(), the one function type every other converts from without complaint.
template <class F>
F Proc(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<GfProc>(GetProcAddress(module, name)));
}

// This is the resolver handed to GfBind. ctx is the HMODULE passed along with it.
GfProc Lookup(void* ctx, const char* name)
{
    return reinterpret_cast<GfProc>(GetProcAddress(static_cast<HMODULE>(ctx), name));
}

// The library's own thread. Whatever it reports, the worst outcome is an ignored report.
int KOVENET_GFCALL OnInput(int model, int unit, void* data)
{
    GfWin& s = State();
    GoFlight& gf = ProgramGoFlight();
    // A null report is refused with 0 before anything is traced or encoded.
    if (!data)
        return 0;
    const uint32_t now = PreciseMs();
    uint8_t block[kGfDataBytes];
    // The report is copied at once, so tracing and encoding read the same kGfDataBytes snapshot.
    std::memcpy(block, data, sizeof block);
    // Tracing and the log time are decided once per report, so every trace line of one report
    // agrees.
    const bool trace = s.setup.basicLog && s.setup.basicLog(s.setup.ctx);
    const uint32_t logMs = s.setup.logMs ? s.setup.logMs(s.setup.ctx) : 0;
    const auto m = static_cast<uint32_t>(model);
    const auto u = static_cast<uint32_t>(unit);
    if (trace)
        GfTraceInput(gf, logMs, m, u, block);
    const GfInputResult r = GfEncodeInput(gf, m, u, block, now, GetTickCount());
    // An unhandled report returns 0, with nothing raised to Lua and nothing posted.
    if (!r.handled)
        return 0;
    if (r.notifyLua)
        lua::RaiseGfdInput(lua::ProgramEvents(), m, static_cast<int32_t>(u & 0xFFFF));
    // Each post is traced when tracing is on, and posted when a window exists. With no window the
    // posts are only traced.
    for (int i = 0; i < r.postCount; ++i) {
        if (trace)
            GfTraceSend(gf, logMs, m, u, r.posts[i]);
        if (s.setup.window)
            PostMessageA(s.setup.window, kMsgButtonChange, r.posts[i].word, r.posts[i].joystick);
    }
    return 1;
}

// Logs the device count report one line at a time, splitting it at each newline.
void LogCounts()
{
    const std::string lines = GfCountDevices(ProgramGoFlight());
    size_t start = 0;
    while (start < lines.size()) {
        const size_t end = lines.find('\n', start);
        Log(lines.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// This is registered only when GfBind supplied registerConnect. It logs a heading, then the fresh
// counts.
int KOVENET_GFCALL OnConnect()
{
    Log("GoFlight configuration change:");
    LogCounts();
    return 1;
}

HMODULE LoadFromAppPath(std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAppPathKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return nullptr;
    char folder[MAX_PATH] = {};
    // One byte is held back so that a terminator always fits.
    DWORD size = sizeof folder - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return nullptr;
    // A registry string may come without a terminator, so one is written at the returned size.
    folder[std::min<DWORD>(size, sizeof folder - 1)] = 0;
    // For example, a Path of C:\GF gives C:\GF\GFDEV.DLL, which is also left in path.
    path = std::string(folder) + "\\GFDEV.DLL";
    return LoadLibraryA(path.c_str());
}

// Only the loaded flag, the terminate pointer and the path are cleared. setup and frequency
// remain.
void ForgetSetup(GfWin& s)
{
    s.module = nullptr;
    s.terminate = nullptr;
    s.path.clear();
}

}  // namespace

std::string GfVersionLine(HMODULE module)
{
    char path[MAX_PATH] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when cut.
    GetModuleFileNameA(module, path, sizeof path - 1);
    unsigned parts[4] = {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size > 0) {
        std::vector<uint8_t> info(size);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The fixed block must exist and be at least full-sized before its fields are read.
        // Otherwise all four parts stay 0.
        if (GetFileVersionInfoA(path, 0, size, info.data()) &&
            VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed &&
            length >= sizeof *fixed) {
            parts[0] = HIWORD(fixed->dwFileVersionMS);
            parts[1] = LOWORD(fixed->dwFileVersionMS);
            parts[2] = HIWORD(fixed->dwFileVersionLS);
            parts[3] = LOWORD(fixed->dwFileVersionLS);
        }
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "Using \"%s\", version %d.%d.%d.%d", path, parts[0], parts[1], parts[2], parts[3]);
    return line;
}

bool LoadGoFlight(const GfWinSetup& setup)
{
    GfWin& s = State();
    // When already loaded, this returns true and keeps the first setup.
    if (s.module)
        return true;
    // The setup is stored before the library can call back, because OnInput reads it through
    // State.
    s.setup = setup;
    QueryPerformanceFrequency(&s.frequency);
    std::string path = "GFDEV.DLL";
    // The plain name is tried first through the standard DLL search. The App Paths folder is the
    // fallback.
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module)
        module = LoadFromAppPath(path);
    if (!module)
        return false;

    const auto init = Proc<InitFn>(module, "GFDev_Init");
    const auto terminate = Proc<TerminateFn>(module, "GFDev_Terminate");
    const auto registerInput = Proc<RegisterInputFn>(module, "GFDev_RegisterInputCallback");
    GoFlight& gf = ProgramGoFlight();
    // Bind before the callback can run, so that no report meets half-set state.
    gf.pollTq6 = setup.pollTq6;
    gf.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    gf.tickMs = [](void*) { return static_cast<uint32_t>(GetTickCount()); };
    // Init must return 0. On a missing export or a failed init the module is freed before State
    // ever records it.
    if (!init || !terminate || !registerInput || init(0) != 0) {
        FreeLibrary(module);
        return false;
    }
    // Module and terminate are recorded before the input callback is registered. If registration
    // returns 0, they are freed and forgotten again.
    s.module = module;
    s.terminate = terminate;
    if (registerInput(OnInput) == 0) {
        FreeLibrary(module);
        ForgetSetup(s);
        return false;
    }
    char full[MAX_PATH] = {};
    // Records the full file name actually loaded, which GoFlightPath returns.
    GetModuleFileNameA(module, full, sizeof full - 1);
    s.path = full;
    Log(GfVersionLine(module).c_str());

    // An option value of 0 leaves every group unbound. The default -1 casts to 0xFFFFFFFF, which
    // has every bit set.
    if (setup.luaGfdOptions != 0) {
        GfBind(gf, static_cast<uint32_t>(setup.luaGfdOptions), setup.pollTq6, Lookup, module);
        if (gf.registerConnect)
            reinterpret_cast<RegisterConnectFn>(gf.registerConnect)(OnConnect);
        else
            gf.unregisterConnect = nullptr;
        LogCounts();
    }
    return true;
}

void UnloadGoFlight()
{
    GfWin& s = State();
    if (!s.module)
        return;
    GoFlight& gf = ProgramGoFlight();
    // Units are blanked first, while the library can still carry the writes.
    GfResetAll(gf);
    if (gf.unregisterConnect)
        reinterpret_cast<UnregisterConnectFn>(gf.unregisterConnect)();
    if (s.terminate)
        s.terminate();
    // No operation may reach the library once it is gone.
    GfBind(gf, 0, gf.pollTq6, nullptr, nullptr);
    FreeLibrary(s.module);
    ForgetSetup(s);
}

bool GoFlightLoaded()
{
    return State().module != nullptr;
}

std::string GoFlightPath()
{
    return State().path;
}

}  // namespace kovenet::goflight
