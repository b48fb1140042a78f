// Kovelon start-up and shut-down: paths, settings, the single-copy check, window and messages, the loop, and undoing at exit.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/buttons/win/buttons_app_win.h"
#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"
#include "client/core/win/message_filter_win.h"
#include "client/input/win/action_keys_app_win.h"

namespace kovenet::client {

namespace {

// The loops index this array by saved.values.size(), so it must hold as many names as
// SavedSoundMapper holds values.
constexpr const char kSoundMapperKey[] = "Software\\Microsoft\\Multimedia\\Sound Mapper";
constexpr const char* kSoundMapperValues[] = {"Playback", "ConsoleVoiceComPlayback", "ConsoleVoiceComRecord"};

// Set by KovelonMain for the life of the run and cleared by its Forget guard; App() dereferences
// it unchecked, so App() is only valid in between.
KovelonApp* theApp = nullptr;

// Unattended mode: KOVELON_UNATTENDED set to anything but "0" or empty. Every box becomes a log
// line (and a line on the standard error handle, when there is one), so nothing waits for a user.
bool UnattendedFromEnvironment()
{
    char value[16] = {};
    const DWORD n = GetEnvironmentVariableA("KOVELON_UNATTENDED", value, sizeof value);
    // n is the length on success, or the size needed when the buffer is too small, so a value of
    // 16 or more characters counts as unset, as do an empty value and "0".
    return n > 0 && n < sizeof value && std::strcmp(value, "0") != 0;
}

void ToStandardError(const std::string& text)
{
    // A process without a console has no standard error handle; the text then goes only where the
    // caller also sent it.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE)
        return;
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string SystemErrorSuffix(DWORD error)
{
    // Error 0 gives an empty suffix, so the message ends at its own text, e.g. "Class registration
    // failed!".
    if (error == 0)
        return "";
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    return std::string(" ") + Printable(text);
}

void SaveSoundMapper(SavedSoundMapper& saved)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (size_t i = 0; i < saved.values.size(); ++i) {
        char value[260] = {};
        // One byte less than the buffer, so the last byte stays zero even if the stored string has
        // no terminator.
        DWORD size = sizeof value - 1;
        DWORD type = 0;
        // Only REG_SZ values are remembered; a missing value or one of another type leaves present
        // false, and RestoreSoundMapper then leaves it alone.
        if (RegQueryValueExA(key, kSoundMapperValues[i], nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            saved.values[i] = value;
            saved.present[i] = true;
        }
    }
    RegCloseKey(key);
}

// Puts back what was there at start; values that did not exist are left as they are now.
void RestoreSoundMapper(const SavedSoundMapper& saved)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (size_t i = 0; i < saved.values.size(); ++i) {
        if (!saved.present[i])
            continue;
        const std::string& v = saved.values[i];
        // The size counts the terminator, as a REG_SZ value needs.
        RegSetValueExA(key, kSoundMapperValues[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>(v.size() + 1));
    }
    RegCloseKey(key);
}

void BuildPaths(KovelonApp& app)
{
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // n is the number of characters copied, so a failed call gives an empty path rather than stray
    // bytes.
    app.programPath.assign(path, n);
    const size_t slash = app.programPath.find_last_of("\\/");
    // With no separator, npos + 1 wraps to 0 and the folder is empty.
    app.programFolder = app.programPath.substr(0, slash + 1);
    const size_t dot = app.programPath.rfind('.');
    // A dot counts only after the last separator: "C:\K\Kovelon.exe" gives "C:\K\Kovelon.ini",
    // while "C:\a.b\Kovelon" gives "C:\a.b\Kovelon.ini".
    const std::string base =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? app.programPath.substr(0, dot)
                                                                                 : app.programPath;
    app.settingsPath = base + ".ini";
    using SetDllDirectoryFn = BOOL(WINAPI*)(LPCSTR);
    // SetDllDirectoryA is looked up at run time; where the system lacks it, the DLL subfolder is
    // simply not added to the search.
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
        auto setDllDirectory =
            reinterpret_cast<SetDllDirectoryFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetDllDirectoryA")));
        if (setDllDirectory)
            setDllDirectory((app.programFolder + "DLL").c_str());
    }
}

void AllowMessages(KovelonApp& app)
{
    const MessageFilterCalls calls = FindMessageFilterCalls();
    // The per-window call covers only the two IPC messages on the main window; only the
    // per-process fallback also lets WM_COPYDATA through.
    if (calls.perWindow) {
        calls.perWindow(app.main, app.ipcMessage, kMessageFilterAllow, nullptr);
        if (app.ipcMessage2)
            calls.perWindow(app.main, app.ipcMessage2, kMessageFilterAllow, nullptr);
    } else if (calls.perProcess) {
        calls.perProcess(app.ipcMessage, kMessageFilterAllow);
        if (app.ipcMessage2)
            calls.perProcess(app.ipcMessage2, kMessageFilterAllow);
        calls.perProcess(WM_COPYDATA, kMessageFilterAllow);
    }
    if (app.settings.classInstance == 0)
        CreateWeatherBridgeWindow(app);
}

void PlaceAndShow(KovelonApp& app, int show)
{
    ReadPlacementSettings(app.profile, app.settings);
    if (app.settings.windowGiven) {
        const WindowPlacement p = PlaceWindow(app.settings.window);
        SetWindowPos(app.main, nullptr, p.x, p.y, p.w, p.h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // AsStarted keeps the show value the program was started with.
    switch (app.settings.visible) {
    case Visibility::Hidden:
        show = SW_HIDE;
        break;
    case Visibility::Maximised:
    case Visibility::OnTopMaximised:
        show = SW_SHOWMAXIMIZED;
        break;
    case Visibility::Minimised:
        show = SW_SHOWMINNOACTIVE;
        break;
    case Visibility::OnTop:
    case Visibility::Normal:
        show = SW_SHOWNORMAL;
        break;
    case Visibility::AsStarted:
        break;
    }
    ShowWindow(app.main, show);
    // The topmost state is set after ShowWindow, without moving, sizing or activating the window.
    if (app.settings.visible == Visibility::OnTop || app.settings.visible == Visibility::OnTopMaximised)
        SetWindowPos(app.main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The title read back after showing becomes baseTitle; titles longer than 196 characters are
    // clipped.
    char title[197] = {};
    GetWindowTextA(app.main, title, sizeof title);
    app.baseTitle = title;
}

// Beeps, logs and asks for a box through ErrorReport, then returns code so a caller can write
// return Fail(...).
int Fail(KovelonApp& app, const char* format, const std::string& text, int code)
{
    MessageBeep(MB_ICONEXCLAMATION);
    ErrorReport(format, text.c_str(), 0, 0, true);
    (void)app;
    return code;
}

void ShutDown(KovelonApp& app)
{
    // The flag makes shut-down run once; KovelonMain calls it again after a guarded failure, when
    // StartAndRun may already have run it.
    if (app.shutDownDone)
        return;
    app.shutDownDone = true;
    EndLuaScripts(app);
    StopSounds(app);
    ReleaseLuaAndHid(app);
    StopTimingThread(app);
    StopActionKeys(app);
    CloseSerialPorts(app);
    StopFileCopyService(app);
    RestoreSoundMapper(app.soundMapper);
    if (app.engine)
        ExpireKeptMappings(*app.engine, 0, true);
}

}  // namespace

KovelonApp& App()
{
    return *theApp;
}

uint32_t AppNow()
{
    return NowMs(false);
}

bool AppDebug()
{
    return theApp && theApp->log.options.debug != 0;
}

void AppLog(const char* format, ...)
{
    if (!theApp)
        return;
    // vsnprintf truncates lines longer than 1023 characters.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ClientLogLine(theApp->log, text, 0, false);
}

int AppMessageBox(const char* text, const char* caption, UINT type)
{
    if (theApp && theApp->unattended) {
        const std::string line = std::string(caption) + ": " + Printable(text);
        ClientLogLine(theApp->log, line.c_str(), 0, true);
        ToStandardError(line);
        OutputDebugStringA(line.c_str());
        // IDOK is returned whatever buttons type asks for, so callers that test for other answers
        // take their default path.
        return IDOK;
    }
    return MessageBoxA(theApp ? theApp->main : nullptr, text, caption, type | MB_SETFOREGROUND);
}

void ErrorReport(const char* format, const char* text, int number, int kind, bool showBox)
{
    const std::string report = FormatErrorReport(format, text, number, kind);
    if (theApp)
        ClientLogLine(theApp->log, Printable(report).c_str(), 0, true);
    if (!showBox || !theApp)
        return;
    // The atomic exchange lets only the first report that asks for a box show one; every later
    // report, from any thread, is only logged.
    if (theApp->boxShown.exchange(true)) {
        return;
    }
    if (theApp->unattended) {
        ToStandardError(std::string(kErrorCaption) + ": " + Printable(report));
        return;
    }
    MessageBoxA(theApp->main, report.c_str(), kErrorCaption, MB_OK | MB_ICONEXCLAMATION | MB_SETFOREGROUND);
}

namespace {

// The start-up order, the message loop and the undoing at its end; returns the exit code.
int StartAndRun(KovelonApp& app, int show)
{
    // 1. Computer name, foreground permission, start time, the two preset bytes.
    char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerSize = sizeof computer;
    if (GetComputerNameA(computer, &computerSize))
        app.computerName.assign(computer, std::min<DWORD>(computerSize, 16));
    // Sets the system foreground lock timeout to zero for this session; the flags argument 0
    // leaves it unwritten to the user profile.
    SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
    app.startTime = NowMs(false);
    // Failures to create the store or the engine both leave with kExitWindowCreation.
    app.store = CreateOffsetStore();
    if (!app.store)
        return kExitWindowCreation;
    app.engine = CreateRequestEngine(*app.store);
    if (!app.engine)
        return kExitWindowCreation;
    app.store->Data[0x0510] = 1;
    app.store->Data[0x3364] = 0xFF;

    // 2-3. Paths and the Sound Mapper choices to restore at exit.
    BuildPaths(app);
    // The profile keeps a pointer to app.settingsPath, so BuildPaths must have set it first, and
    // both live in app.
    app.profile = WinProfileIo(&app.settingsPath);
    // Saved before anything started below can change these values.
    SaveSoundMapper(app.soundMapper);

    // 4-5. Settings, with the write-back that normalises the file.
    ReadConfigSettings(app.profile, app.settings);
    WriteBackConfigSettings(app.profile, app.settings);
    ReadUserSettings(app.profile, app.settings);
    ApplyLogOption(app.settings.log, app.log.options);
    app.className = WindowClassName(app.settings.classInstance);

    app.log.platform = WinLogPlatform();
    app.log.startTime = app.startTime;
    app.log.defaultPath = ClientLogPath(app.programPath, "", app.computerName);
    app.log.path = ClientLogPath(app.programPath, app.settings.logPath, app.computerName);
    app.log.className = app.className;
    app.log.computerName = app.computerName;
    app.log.monitor = app.settings.monitor;
    app.log.monitorCount = app.settings.monitorCount;
    app.log.monitorNoRead = app.settings.monitorNoRead;
    // A perf level already set through ApplyLogOption wins; the settings value is used only when
    // that is zero.
    app.log.options.perf = app.log.options.perf != 0 ? app.log.options.perf : app.settings.logPerf;
    BindCoreLog(app.log, app.store->log);
    app.log.activityCtx = &app;
    // The callback gets the app back through activityCtx, set on the line above.
    app.log.activity = [](void* ctx, uint32_t seconds) {
        const KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        ReportClientActivity(a.engine->apps, a.store->log, seconds);
    };
    ApplyCoreLogConfig(app.log, app.settings, app.store->log);
    InstallEngineSeams(app);
    InstallFileCopySeams(app);
    // A second install, now that the log and the seams are in place; KovelonMain installed it once
    // before.
    InstallErrorTrap(app);

    // 6. One copy per window class.
    if (FindWindowA(app.className.c_str(), nullptr))
        return Fail(app, "Same program or class already running! (%s)", app.className, kExitAlreadyRunning);

    // 7-9. Class, display settings, the main window (its creation opens the log and starts the
    // timing thread).
    if (!RegisterMainClass(app))
        return Fail(app, "Class registration failed!%s", SystemErrorSuffix(GetLastError()), kExitClassRegistration);
    ReadDisplaySettings(app.profile, app.settings);
    // The error code is taken before StopTimingThread and CloseClientLog, which may overwrite it;
    // both are undone here because window creation starts them.
    if (!CreateMainWindow(app) || !app.main) {
        const DWORD error = GetLastError();
        StopTimingThread(app);
        CloseClientLog(app.log);
        return Fail(app, "Window creation failed!%s", SystemErrorSuffix(error), kExitWindowCreation);
    }

    // 10-12. Focus keys, the IPC messages and who may send them.
    ReadFocusSettings(app.profile, app.settings);
    SetUpRawKeyboards(app);
    app.ipcMessage = RegisterWindowMessageA("FsasmLib:IPC");
    app.ipcMessage2 = RegisterWindowMessageA("EFISFSCOM:IPC");
    // When the first name fails, the second takes its place, so ipcMessage is nonzero whenever
    // either registered and ipcMessage2 is then zero.
    if (app.ipcMessage == 0) {
        app.ipcMessage = app.ipcMessage2;
        app.ipcMessage2 = 0;
    }
    if (app.ipcMessage == 0) {
        const DWORD error = GetLastError();
        DestroyWindow(app.main);
        return Fail(app, "Failed to register common message%s", SystemErrorSuffix(error), kExitMessageRegistration);
    }
    // Runs only once the window and the message numbers exist, since the filters name both.
    AllowMessages(app);

    // 13-17. Placement, hot keys, menus, input settings, the title.
    PlaceAndShow(app, show);
    RegisterHotKeys(app);
    StartButtons(app);
    // The Actions list is among the input settings: read before the menu is built from it.
    ReadInputSettings(app.profile, app.settings);
    BuildActionsMenu(app);
    ReadKeySendDefinitions(app);
    if (LoggingWanted(app.log.options))
        UpdateStatusTitle(app);

    // 18-19. Devices, programs, network, sound and scripts.
    StartSerialPassthrough(app);
    StartActionKeys(app);
    RunProgramStartSlots(app);
    StartNetworkThread(app);
    StartSoundPlayer(app);
    StartInitialScript(app);

    // 20-21.
    const int code = MessageLoop(app.main, 0);
    // Runs after the loop ends, whatever its exit code.
    ShutDown(app);
    return code;
}

// Carries the window, the show value and the exit code through the guarded call, which passes only
// one void pointer.
struct MainCall {
    KovelonApp* app;
    int show;
    int code;
};

}  // namespace

int KovelonMain(HINSTANCE instance, const char* commandLine, int show)
{
    // The store alone is five megabytes: the state lives on the heap.
    std::unique_ptr<KovelonApp> owned(new (std::nothrow) KovelonApp());
    // nothrow new gives null instead of throwing when the allocation fails.
    if (!owned)
        return kExitWindowCreation;
    KovelonApp& app = *owned;
    theApp = &app;
    // Declared after owned, so it is destroyed first: theApp is cleared before the state it points
    // to is freed, on every return.
    struct Forget {
        ~Forget() { theApp = nullptr; }
    } forget;
    app.instance = instance;
    app.unattended = UnattendedFromEnvironment();
    InstallErrorTrap(app);

    // code stays kExitOk if the guarded run stops before setting it and no window is left to loop.
    MainCall call{&app, show, kExitOk};
    auto run = [](void* ctx) {
        auto& c = *static_cast<MainCall*>(ctx);
        c.code = StartAndRun(*c.app, c.show);
        return 0;
    };
    const auto args = [&] {
        return std::array<uintptr_t, 3>{reinterpret_cast<uintptr_t>(instance), reinterpret_cast<uintptr_t>(commandLine),
                                        static_cast<uintptr_t>(show)};
    }();
    // A nonzero result means the guarded run did not return normally.
    if (Guarded("WinMain", true, args[0], args[1], args[2], run, &call, 1) != 0) {
        // The report has asked the window to close: let it close (and write its summary), then
        // undo the start-up as at any other end.
        auto loop = [](void* ctx) {
            auto& c = *static_cast<MainCall*>(ctx);
            c.code = MessageLoop(c.app->main, 0);
            return 0;
        };
        // The loop is re-entered only if the main window still exists.
        if (app.main && IsWindow(app.main))
            Guarded("WinMain", true, args[0], args[1], args[2], loop, &call, 1);
        // ShutDown is idempotent, so this is safe even when StartAndRun had already reached it.
        ShutDown(app);
    }
    return call.code;
}

}  // namespace kovenet::client
