// Kovehub module entries: the exports the simulator loads, start-up, chaining and shutdown.
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "server/log_format.h"
#include "server/program_entry.h"
#include "server/win/hub.h"
#include "wire/le.h"

using namespace kovenet;
using namespace kovenet::hub;

namespace {

// Id of the one-shot status timer that LoadConfiguration sets for 15000 ms. At its first firing
// the WM_TIMER handler kills it, turns stopState 2 back to 0 and refreshes the title.
constexpr UINT_PTR kStatusTimerId = 1;
// Id of the repeating 2000 ms statistics timer. Unlike the status timer, the handler never kills
// it, so it logs statistics, starts advertisement and flushes a due log every two seconds for the
// window's life.
constexpr UINT_PTR kStatsTimerId = 2;
// ChainTimerProc retries chaining this often. Together with kChainTicksAllowed it gives up after
// about 10 × 2000 ms = 20 seconds.
constexpr DWORD kChainTimerMs = 2000;
constexpr int kChainTicksAllowed = 10;
// The lowest Cordix version that may chain, in hundredths. The refusal line prints it through
// version / 100 and version % 100, so 344 reads as "3.44".
constexpr uint32_t kCordixChainVersion = 344;
// This one string serves as the window class, the window title and the icon resource name.
// ModuleDeinit unregisters the class by it.
constexpr char kWindowClass[] = "KVFS98mod";
// SimulatorFolderName returns this when language.dll or its string cannot be had. The leading and
// trailing backslashes match the form its success path builds.
constexpr char kFsFolderDefault[] = "\\Flight Simulator Files\\";

// These are declared ahead so that the exported Linkage table below can name them.
void KOVE_CALL ModuleInit();
void KOVE_CALL ModuleDeinit();
int KOVE_CALL CordixCall(int type, void* data, uint32_t length);

}  // namespace

// The simulator's loader finds these two by name; the .def file keeps the names undecorated.
extern "C" {
// The loader reaches ModuleInit, ModuleDeinit and CordixCall through this table. CordixCall hands
// every call on to CordixLinkage on the one Hub.
__declspec(dllexport) cordix::ModuleLinkage Linkage = {
    cordix::kModuleId, ModuleInit, ModuleDeinit, 1, 0, cordix::kModuleVersion, nullptr, CordixCall};
// Import reads these pointers back at ModuleInit. The closing entry with id 0 is where Import's
// search stops, which is why the array holds kImportCount + 1 entries.
__declspec(dllexport) cordix::ImportEntry ImportTable[cordix::kImportCount + 1] = {
    {cordix::kImportGlobalData, nullptr}, {cordix::kImport101, nullptr},    {cordix::kImportTranslation, nullptr},
    {cordix::kImport5044, nullptr},       {cordix::kImport1C, nullptr},     {cordix::kImport3, nullptr},
    {cordix::kImportCordix, nullptr},     {cordix::kImportCore, nullptr},   {cordix::kImportChains, nullptr},
    {0, nullptr}};
}

namespace kovenet::hub {

namespace {
Hub* g_hub = nullptr;  // made at attach, released when the module is unloaded
}  // namespace

// DllMain's attach makes the first call, so the Hub exists before any export, timer or window
// procedure can reach it. Every later caller shares that one instance.
Hub& TheHub()
{
    if (!g_hub) g_hub = new Hub();
    return *g_hub;
}

// The pointer is nulled after the delete, so a later TheHub builds a fresh Hub instead of reaching
// freed memory.
void ReleaseHub()
{
    delete g_hub;
    g_hub = nullptr;
}

}  // namespace kovenet::hub

namespace {

// A linear search of ImportTable by id. It returns null both for an id that is not listed and for
// an entry whose pointer is still null, so callers must test the result, as ModuleInit does for
// Cordix.
void* Import(uint32_t id)
{
    for (const cordix::ImportEntry& e : ImportTable) {
        if (e.id == 0) break;
        if (e.id == id) return e.pointer;
    }
    return nullptr;
}

// The simulator window: a top-level window of this process whose class is "FS...MAIN".
struct WindowSearch {
    // found holds the first matching window. version is -2 while nothing is seen, -1 when only an
    // "MSCFSMAIN" window was met, and 0 to 3 when it comes from the matched window's title.
    HWND found = nullptr;
    int version = -2;
};

// This is the EnumWindows callback. It skips windows of other processes, and on the first class
// that starts with "FS" and ends with "MAIN" it records the window and returns FALSE to end the
// enumeration.
BOOL CALLBACK FindSimWindow(HWND w, LPARAM lp)
{
    WindowSearch& s = *reinterpret_cast<WindowSearch*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId()) return TRUE;
    char cls[128] = {};
    GetClassNameA(w, cls, sizeof cls);
    const size_t n = std::strlen(cls);
    // Requiring n >= 6 keeps cls + n - 4 from reaching back into the prefix, so "FS" and "MAIN"
    // cannot share characters.
    if (n >= 6 && std::strncmp(cls, "FS", 2) == 0 && std::strcmp(cls + n - 4, "MAIN") == 0) {
        char title[256] = {};
        GetWindowTextA(w, title, sizeof title);
        s.found = w;
        // The title tests run in order. For example, a title containing " 2002" gives 2, one
        // containing " 98" but not " 2004" gives 0, and any other title gives 3.
        if (std::strstr(title, " 2000")) s.version = 1;
        else if (std::strstr(title, " 2002")) s.version = 2;
        else if (std::strstr(title, " 98") && !std::strstr(title, " 2004")) s.version = 0;
        else s.version = 3;
        return FALSE;
    }
    // "MSCFSMAIN" starts with "MS", so it never matches the test above. It only marks -1 when
    // nothing else was seen, and enumeration goes on looking for an FS...MAIN window.
    if (std::strcmp(cls, "MSCFSMAIN") == 0 && s.version == -2) s.version = -1;
    return TRUE;
}

// When nothing matched at all, -2 becomes 3. A sighting of "MSCFSMAIN" alone keeps -1 while
// simWindow stays null.
void DetectSimulator(Hub& h)
{
    WindowSearch s;
    EnumWindows(FindSimWindow, reinterpret_cast<LPARAM>(&s));
    h.simWindow = s.found;
    h.simVersion = s.version == -2 ? 3 : s.version;
}

// Keeps the path up to and including its last slash or backslash, e.g. C:\Sim\sim.exe gives
// C:\Sim\. It returns empty when there is no separator, so callers can append a file name either
// way.
std::string Folder(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Any readable attributes count as existing, so a directory of that name counts too.
bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The documents folder through the shell folder service of SHFolder.DLL (system, then the
// simulator's folder); empty when it cannot be had.
std::string DocumentsFolder()
{
    typedef HRESULT(WINAPI * GetFolderPath)(HWND, int, HANDLE, DWORD, LPSTR);
    HMODULE lib = LoadLibraryA("SHFolder.dll");
    if (!lib) {
        char exe[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, exe, MAX_PATH);
        // The fallback looks next to the running executable, not next to this module.
        lib = LoadLibraryA((Folder(exe) + "SHFolder.dll").c_str());
    }
    if (!lib) return std::string();
    std::string result;
    // The cast goes through void* so the FARPROC converts to the function type without a cast
    // warning.
    auto fn = reinterpret_cast<GetFolderPath>(reinterpret_cast<void*>(GetProcAddress(lib, "SHGetFolderPathA")));
    char path[MAX_PATH] = {};
    if (fn && SUCCEEDED(fn(nullptr, CSIDL_PERSONAL, nullptr, 0, path))) result = path;
    // The library is freed only after path has been copied into result.
    FreeLibrary(lib);
    return result;
}

// The simulator's own name for its documents subfolder: string 0x9000 of its language.dll.
std::string SimulatorFolderName()
{
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    // LOAD_LIBRARY_AS_DATAFILE maps the DLL only to read its string resources. None of its code
    // runs.
    HMODULE lang = LoadLibraryExA((Folder(exe) + "language.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!lang) return kFsFolderDefault;
    char text[MAX_PATH] = {};
    // LoadStringA returns the copied length, and 0 when the string is absent. A text of Sim Files
    // becomes \Sim Files\.
    const int n = LoadStringA(lang, 0x9000, text, sizeof text);
    FreeLibrary(lang);
    if (n <= 0) return kFsFolderDefault;
    return std::string("\\") + text + "\\";
}

bool WindowsAbove5()
{
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&v)) return false;
#pragma GCC diagnostic pop
    // A failed call counts as not above 5, and then LoadConfiguration uses no documents folder.
    return v.dwMajorVersion > 5;
}

LRESULT CALLBACK HubWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

// An already registered class is accepted, so a second registration does not block the window. On
// any failure h.window stays null, and LoadConfiguration skips its timers because of that.
bool CreateHiddenWindow(Hub& h)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = HubWindowProc;
    wc.hInstance = h.instance;
    wc.hIcon = LoadIconA(h.instance, kWindowClass);
    wc.cbWndExtra = 30;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        MessageBeep(MB_ICONEXCLAMATION);
        // This box is forced. The window-creation failure below only shows a box when reportErrors
        // is set.
        ReportErrorWithBox(h, server::Format("Class registration failed!%s", ""));
        h.status = server::kTextNotAbleToServe;
        return false;
    }
    // The window is a zero-size WS_POPUP created without WS_VISIBLE, so it exists only to receive
    // messages. WM_CREATE runs inside this call.
    h.window = CreateWindowA(kWindowClass, kWindowClass, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, h.instance, nullptr);
    if (!h.window) {
        MessageBeep(MB_ICONEXCLAMATION);
        ReportError(h, server::Format("Window creation failed!%s [Error=%d]", "", static_cast<int>(GetLastError())), 0,
                    false);
        h.status = server::kTextNotAbleToServe;
        return false;
    }
    return true;
}

// The numbers of the [User] Action<n> entries, read once so that a client's special request
// for a number without an entry costs no file read. false when the keys cannot be listed.
bool ActionKeys(const std::string& settingsPath, std::vector<uint16_t>& numbers)
{
    // A null key asks for every key name in [User], each ending in a NUL with an extra NUL after
    // the last. A list that does not fit comes back with size - 2 as its length, hence the test
    // below.
    std::vector<char> keys(65536);
    const DWORD n = GetPrivateProfileStringA("User", nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                                             settingsPath.c_str());
    if (n >= keys.size() - 2) return false;  // cut short: every request reads its entry after all
    std::vector<std::string> names;
    // The walk steps from one name to the next past its NUL and stops at the empty name that ends
    // the list.
    for (const char* k = keys.data(); *k != '\0'; k += std::strlen(k) + 1) names.emplace_back(k);
    numbers = server::ActionNumbers(names);
    return true;
}

// The order matters here. The log opens before the window is created, so a failure there reaches
// the log file, and the timers start only when the window exists.
void LoadConfiguration(Hub& h)
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = sizeof name;
    // On success len counts the characters without the terminator. The stored name is cut to at
    // most 15 of them.
    if (GetComputerNameA(name, &len)) h.computerName.assign(name, std::min<DWORD>(len, 15));

    char module[MAX_PATH] = {};
    GetModuleFileNameA(h.instance, module, MAX_PATH);
    const std::string docs = WindowsAbove5() ? DocumentsFolder() : std::string();
    server::ConfigPaths paths = server::ComputeConfigPaths(module, docs, docs.empty() ? "" : SimulatorFolderName());
    if (!docs.empty()) {
        CreateDirectoryA(Folder(paths.settings).c_str(), nullptr);
        // The migration runs only when the new settings file is missing. The module's copy is
        // deleted only if the copy succeeded, because TRUE refuses to overwrite. The log is then
        // copied with overwrite allowed.
        if (!FileExists(paths.settings) && FileExists(paths.moduleSettings)) {
            if (CopyFileA(paths.moduleSettings.c_str(), paths.settings.c_str(), TRUE)) DeleteFileA(paths.moduleSettings.c_str());
            if (FileExists(paths.moduleLog) && CopyFileA(paths.moduleLog.c_str(), paths.log.c_str(), FALSE))
                DeleteFileA(paths.moduleLog.c_str());
        }
    }
    h.settings.path = paths.settings;

    server::ServerCore& core = h.core;
    core.config = server::LoadConfigValues(h.settings);
    core.config.actionsListed = ActionKeys(h.settings.path, core.config.actionNumbers);
    core.sim = &h.port;
    core.settings = &h.settings;
    server::LoadClientNames(core);
    core.simVersion = static_cast<server::SimVersion>(h.simVersion);
    core.startMs = h.startMs;

    if (h.cordix && h.cordix->dataBlock) {
        const int v = h.core.config.autoShutdown;
        // A negative setting stores 0xFFFF. Otherwise the value is cut to 16 bits, e.g. 120 stores
        // 0x0078.
        const uint16_t word = static_cast<uint16_t>(v < 0 ? 0xFFFF : v);
        wire::StoreU16(h.cordix->dataBlock + (cordix::kOffsetShutdownWord - cordix::kDataBlockBase), word);
    }

    if (core.config.logLevel > 0) OpenLog(h, paths.log, paths.previousLog);

    CreateHiddenWindow(h);
    RegisterHotKeys(h);
    h.startupRun = 0;
    ServeProgramStarts(h);
    if (h.window) {
        SetTimer(h.window, kStatusTimerId, 15000, nullptr);
        SetTimer(h.window, kStatsTimerId, 2000, nullptr);
    }
}

void KOVE_CALL OnChainFrame();

// After four ticks without a frame call, the tick runs the frame handler itself. frameCalls is set
// to 3 so that the handler's increment makes it 4, which is even and so skips the odd-call test
// for simVersion 3.
void KOVE_CALL OnChainTick()
{
    Hub& h = TheHub();
    if (++h.ticksWithoutFrame >= 4) {
        h.frameCalls = 3;
        OnChainFrame();
    }
    if (!h.window) return;
    const DWORD now = GetTickCount();
    // A soft timer's first pass only records its start time. After that it posts kMsgTimer with
    // kTimerService + i each time its interval has passed, and an interval of 0 keeps it silent.
    // The unsigned subtraction survives GetTickCount wrapping.
    for (size_t i = 0; i < h.timers.size(); ++i) {
        SoftTimer& t = h.timers[i];
        if (!t.started) {
            t.started = true;
            t.last = now;
        } else if (t.interval != 0 && now - t.last >= t.interval) {
            PostMessageA(h.window, kMsgTimer, kTimerService + i, 0);
            t.last = now;
        }
    }
    // The trigger is posted on every tick. The handler runs SendLoop only if 500 ms have passed
    // since the last loop or the hub is closing.
    PostMessageA(h.window, kMsgSendTrigger, 0, 0);
    UpdateTitle(h);
    ReturnFocus(h);
}

void KOVE_CALL OnChainFrame()
{
    Hub& h = TheHub();
    ++h.frameCalls;
    if (!h.window) return;
    // For simVersion 3 an odd-numbered call is ignored unless globalData exists and its 32-bit
    // word at 0x05F8 reads zero. An ignored call leaves ticksWithoutFrame counting.
    if (h.simVersion == 3 && (h.frameCalls & 1) != 0) {
        if (!h.globalData || wire::LoadU32(h.globalData + 0x05F8) != 0) return;
    }
    h.ticksWithoutFrame = 0;
    CheckStoppage(h);
    // SendMessageA returns only after the window procedure has run SendLoop.
    SendMessageA(h.window, kMsgSendNow, 0, 0);
}

// Versions 3 and -1 register through SimCore and all others through SimChains. When the table or
// its entry is missing this returns false, and ChainTimerProc tries again at its next tick.
bool RegisterChains(Hub& h, bool on)
{
    auto reg = h.simVersion == 3 || h.simVersion == -1
                   ? (h.simCore ? (on ? h.simCore->registerChain : h.simCore->unregisterChain) : nullptr)
                   : (h.simChains ? (on ? h.simChains->registerChain : h.simChains->unregisterChain) : nullptr);
    if (!reg) return false;
    reg(cordix::kChainTick, OnChainTick);
    reg(cordix::kChainFrame, OnChainFrame);
    return true;
}

void CALLBACK ChainTimerProc(HWND, UINT, UINT_PTR id, DWORD)
{
    Hub& h = TheHub();
    // The version comes from version, or from version2 when version is 0. With no Cordix table it
    // is 0, which always fails the test below.
    const uint32_t version = h.cordix ? (h.cordix->version ? h.cordix->version : h.cordix->version2) : 0;
    if (version >= kCordixChainVersion && RegisterChains(h, true)) {
        KillTimer(nullptr, id);
        h.chainTimer = 0;
        h.cordixVersion = version;
        h.chained = true;
        LogAt(h, 1, "Chained into FS now");
        return;
    }
    if (++h.chainTicks >= kChainTicksAllowed) {
        KillTimer(nullptr, id);
        h.chainTimer = 0;
        h.status = server::kTextNotAbleToServe;
        // For example, version 340 is logged as 3.40. After this refusal the timer is gone, and
        // chaining is not tried again.
        LogAt(h, 1, server::Format("Cordix version %u.%02u is too old to chain into FS: 3.44 or later needed",
                                   version / 100, version % 100));
    }
}

// inTimer makes a reentrant call return at once while a pass is running, for example from a nested
// message loop inside one of its steps. The idle sweep runs at most every 20000 ms. kTimerStart
// switches timers[0] to 1000 ms.
void OnTimerMessage(Hub& h, WPARAM which)
{
    if (h.inTimer) return;
    h.inTimer = true;
    const DWORD now = GetTickCount();
    if (now - h.lastIdleSweep >= 20000) {
        IdleSweep(h, now);
        h.lastIdleSweep = now;
    }
    ExpirePartials(h);
    CheckShutdownRequest(h);
    if (which == kTimerStart) h.timers[0].interval = 1000;
    if (which == kTimerService) ServiceStartChecks(h);
    ScanKeySendButtons(h);
    CopyWeatherChange(h);
    FlushFileCopyLog(h);
    h.log.FlushIfDue();
    h.inTimer = false;
}

LRESULT CALLBACK HubWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    Hub& h = TheHub();
    switch (msg) {
    case WM_CREATE:
        StartSockets(h);
        StartFileCopy(h);
        if (h.simVersion != 0 && h.globalData) {
            wire::StoreU16(h.globalData + 0x4D2, 0xFFFF);
            wire::StoreU16(h.globalData + 0x4D4, 0x8000);
        }
        h.timers[1].interval = 165;
        // Versions 2 and 3 get 5000 ms and every other version 25000 ms.
        h.timers[2].interval = (h.simVersion == 2 || h.simVersion == 3) ? 5000 : 25000;
        return 0;
    case WM_TIMER:
        if (wp == kStatusTimerId) {
            KillTimer(w, kStatusTimerId);
            if (h.stopState == 2) h.stopState = 0;
            UpdateTitle(h);
        } else if (wp == kAnswerTimerId) {
            KillTimer(w, kAnswerTimerId);
            AnswerReads(h);
        } else if (wp == kProgramTimerId) {
            KillTimer(w, kProgramTimerId);
            ServeProgramStarts(h);
        } else if (wp == kStatsTimerId) {
            LogStatistics(h);
            StartAdvertisement(h);
            h.log.FlushIfDue();
        }
        return 0;
    case kMsgAccept:
        OnAcceptMessage(h, wp, lp);
        return 0;
    case kMsgRead:
        OnReadMessage(h, wp, lp);
        return 0;
    case kMsgRunProgram:
        // The numbers wait in the core's queue; this message only wakes it.
        if (wp == server::kSpecialRequestWParam) ServeProgramStarts(h);
        return 0;
    case kMsgSendNow:
        SendLoop(h);
        return 0;
    case kMsgSendTrigger:
        // Once closing is set, every trigger runs the loop. ModuleDeinit's close broadcast relies
        // on this.
        if (h.closing || GetTickCount() - h.lastSendLoop >= 500) SendLoop(h);
        return 0;
    case kMsgTimer:
        OnTimerMessage(h, wp);
        return 0;
    case kMsgExtraData:
        OnExtraDataMessage(h, wp, lp);
        return 0;
    case WM_HOTKEY:
        OnHotKey(h, wp);
        return 0;
    case kMsgSpecialKeySend:
        SpecialKeySend(h, wp);
        return 0;
    case kMsgRestart:
        // Only a wParam of exactly 0x5AF restarts the service. Any other post of this message is
        // dropped.
        if (wp == 0x5AF) RestartService(h, static_cast<int>(lp));
        return 0;
    case WM_CLOSE:
        // DefWindowProcA is not called here, so the window is not destroyed. The message only
        // marks closing, and ModuleDeinit destroys the window later.
        h.closing = true;
        return 0;
    default:
        return DefWindowProcA(w, msg, wp, lp);
    }
}

void KOVE_CALL ModuleInit()
{
    Hub& h = TheHub();
    h.startMs = GetTickCount();
    StartFaultTrap();
    // These four pointers must be read before LoadConfiguration, which writes the shutdown word
    // through h.cordix and chooses simVersion-based behaviour.
    h.globalData = static_cast<uint8_t*>(Import(cordix::kImportGlobalData));
    h.cordix = static_cast<cordix::CordixTable*>(Import(cordix::kImportCordix));
    h.simCore = static_cast<cordix::SimCore*>(Import(cordix::kImportCore));
    h.simChains = static_cast<cordix::SimChains*>(Import(cordix::kImportChains));
    LoadConfiguration(h);
    UpdateTitle(h);
    if (!h.cordix) {
        LogAt(h, 1, "Kovenet cannot be used without Cordix being installed");
        h.status = server::kTextNotAbleToServe;
        return;
    }
    h.cordixVersion = h.cordix->version ? h.cordix->version : h.cordix->version2;
    // A thread timer with no window. ChainTimerProc runs from this thread's message loop every
    // 2000 ms until it chains or gives up.
    h.chainTimer = SetTimer(nullptr, 0, kChainTimerMs, ChainTimerProc);
    if (h.core.config.logDebug)
        LogAt(h, 1, server::Format("SetTimer for FS chaining: %s (error=%d)", h.chainTimer ? "Okay!" : "Failed!",
                                   h.chainTimer ? 0 : static_cast<int>(GetLastError())));
}

void KOVE_CALL ModuleDeinit()
{
    Hub& h = TheHub();
    StopAdvertisement(h);
    UnregisterHotKeys(h);
    // The chain timer is killed first, so ChainTimerProc cannot register chains while they are
    // being removed.
    if (h.chainTimer) KillTimer(nullptr, h.chainTimer);
    h.chainTimer = 0;
    h.closing = true;
    if (h.chained) RegisterChains(h, false);
    h.chained = false;

    // Each client is told the server is closing before its socket goes; bounded so that a
    // client that never drains cannot hold the simulator's exit for ever.
    if (h.window && ClientCount(h) > 0) {
        // The wait is at most 100 rounds of posting a trigger, pumping this thread's messages and
        // sleeping 100 ms, about 10 seconds. It ends early once closeBroadcastDone is set.
        for (int i = 0; i < 100 && !h.closeBroadcastDone; ++i) {
            PostMessageA(h.window, kMsgSendTrigger, 0, 0);
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            Sleep(100);
        }
    }
    CloseStartedPrograms(h);
    Sleep(1000);
    CloseServers(h);
    FlushFileCopyLog(h);
    if (h.shutDownAtExit) PrepareShutdown(h);
    LogClose(h);
    h.log.Flush();
    if (h.log.file) {
        std::fclose(h.log.file);
        h.log.file = nullptr;
        // Nulling core.log turns off LogAt, LogDebug and LogSend, since each of them tests it.
        h.core.log = nullptr;
    }
    Sleep(1000);
    CopyLogToLogPath(h);
    // StopFileCopy comes before ReleaseRelay, so the service's threads are stopped before the
    // relay they log into is cleared.
    StopFileCopy(h);
    ReleaseRelay(h);
    StopFaultTrap();
    if (h.window) {
        KillTimer(h.window, kProgramTimerId);
        DestroyWindow(h.window);
    }
    h.window = nullptr;
    // The class names our window procedure: it must not outlive the module's code.
    UnregisterClassA(kWindowClass, h.instance);
    // wsaStarted ensures that WSACleanup matches a successful start exactly once.
    if (h.wsaStarted) WSACleanup();
    h.wsaStarted = false;
    if (h.shutDownAtExit) ShutDownThisPc(h);
}

int KOVE_CALL CordixCall(int type, void* data, uint32_t length)
{
    return CordixLinkage(TheHub(), type, data, length);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // Thread attach and detach notifications are switched off, so DllMain only ever sees
        // process attach and detach.
        DisableThreadLibraryCalls(instance);
        Hub& h = TheHub();
        h.instance = instance;
        DetectSimulator(h);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // Unloaded by FreeLibrary: deinit has run and nothing of ours is left to call back.
        // At process exit (reserved set) other threads are gone and the memory goes anyway.
        ReleaseHub();
    }
    return TRUE;
}
