// Program slots on Windows: starting, watching and closing the programs Kovelon's INI lists.
#include "client/input/win/program_slots_win.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

#include "client/core/win/kovelon_app.h"
#include "client/input/program_slots.h"
#include "client/input/win/raw_keyboards_app_win.h"
#include "client/lua/win/intercept_win.h"
#include "client/plans/plan_files.h"
#include "wire/le.h"

namespace kovenet::client::input {

namespace {

constexpr const char kSoundMapperKey[] = "Software\\Microsoft\\Multimedia\\Sound Mapper";
constexpr const char* kSoundMapperValues[3] = {"Playback", "ConsoleVoiceComPlayback", "ConsoleVoiceComRecord"};

struct TopWindows {
    HWND first = nullptr;
    HWND lastVisible = nullptr;
    bool post = false;  // post WM_CLOSE to each
};

// Top-level windows only: a window with a parent or an owner is not the program's own.
BOOL CALLBACK VisitTopWindow(HWND hwnd, LPARAM param)
{
    auto* t = reinterpret_cast<TopWindows*>(param);
    if (GetParent(hwnd) != nullptr || GetWindow(hwnd, GW_OWNER) != nullptr)
        return TRUE;
    if (!t->first)
        t->first = hwnd;
    if (IsWindowVisible(hwnd))
        t->lastVisible = hwnd;
    if (t->post) {
        PostMessageA(hwnd, WM_CLOSE, 0, 0);
        Sleep(50);
    }
    return TRUE;
}

struct DisplayWindow {
    HWND visible = nullptr;
    HWND last = nullptr;
};

BOOL CALLBACK VisitDisplayWindow(HWND hwnd, LPARAM param)
{
    auto* d = reinterpret_cast<DisplayWindow*>(param);
    d->last = hwnd;
    if (IsWindowVisible(hwnd)) {
        d->visible = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The first visible window of the thread; when none is visible, the last one enumerated.
HWND FindDisplayWindow(DWORD thread)
{
    DisplayWindow d;
    EnumThreadWindows(thread, VisitDisplayWindow, reinterpret_cast<LPARAM>(&d));
    return d.visible ? d.visible : d.last;
}

std::string IniFolder(const KovelonApp& app)
{
    const size_t slash = app.settingsPath.find_last_of('\\');
    return slash == std::string::npos ? std::string() : app.settingsPath.substr(0, slash);
}

void SetSoundMapper(int which, const std::string& value, std::string* saved)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSoundMapperKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;  // failed registry writes are ignored
    if (saved) {
        char old[260] = {};
        DWORD size = sizeof old - 1;
        DWORD type = 0;
        if (RegQueryValueExA(key, kSoundMapperValues[which], nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
            *saved = old;
    }
    RegSetValueExA(key, kSoundMapperValues[which], 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

std::string ReadWholeFile(const std::string& path, size_t maxBytes)
{
    std::string bytes;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(maxBytes);
    DWORD got = 0;
    if (!ReadFile(h, bytes.data(), static_cast<DWORD>(maxBytes), &got, nullptr))
        got = 0;
    bytes.resize(got);
    CloseHandle(h);
    return bytes;
}

// The plan placeholders: false when the command must not run (logged here).
bool FillPlaceholders(ProgramSlots& slots, std::string* command, bool* unusable)
{
    KovelonApp& app = *slots.app;
    char value[260] = {};
    PlanStepInput in;
    in.command = *command;
    if (app.profile.get(app.profile.ctx, "User", "ProsimPlan", value, sizeof value))
        in.prosimPlan = value;
    value[0] = '\0';
    in.makePlanFiles = app.profile.get(app.profile.ctx, "User", "MakePlanFiles", value, sizeof value) &&
                       WordIs3(value, "Yes");
    char folder[129] = {};
    std::memcpy(folder, &app.store->Data[0x5B00], 128);
    in.routeFolder = folder;
    in.exeFolder = app.programFolder;
    in.byte3308 = app.store->Data[0x3308];

    static plans::PlanConverter conv;  // MyGates.txt stays loaded for the run
    static plans::StdioFiles files;
    static uint32_t seed = GetTickCount() | 1u;
    conv.log.log = [](void*, const char* line) { AppLog("%s", line); };
    conv.files = plans::StdioPlanFiles(&files);
    conv.random.ctx = &seed;
    conv.random.next = [](void* ctx) {
        uint32_t& s = *static_cast<uint32_t*>(ctx);
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    conv.aircraft.ctx = &app;
    conv.aircraft.read = [](void* ctx, int64_t* lat, int64_t* lon) {
        const KovelonApp& a = *static_cast<KovelonApp*>(ctx);
        std::memcpy(lat, &a.store->Data[0x0560], 8);
        std::memcpy(lon, &a.store->Data[0x0568], 8);
        return a.store->Known[0x0560] != 0;
    };
    conv.folders.exeFolder = app.programFolder;
    auto withSlash = [](std::string f) {
        if (!f.empty() && f.back() != '\\')
            f += '\\';
        return f;
    };
    conv.folders.planPath = withSlash(app.settings.planPath);
    conv.folders.planPath2 = withSlash(app.settings.planPath2);

    const PlanStepResult r = FillPlanPlaceholders(conv, in);
    if (r.status == PlanStepResult::Refused) {
        AppLog("%s", command->c_str());
        char text[200];
        std::snprintf(text, sizeof text, "ERROR: route text not safe for a command line, %s -- Run not attempted!",
                      r.refusal.c_str());
        AppLog("%s", text);
        if (app.unattended)
            AppMessageBox(text, "KOVELON INI FILE", MB_ICONWARNING);
        MessageBeep(MB_ICONASTERISK);
        return false;
    }
    if (r.status != PlanStepResult::Filled) {
        AppLog("%s", command->c_str());
        AppLog("ERROR: could not replace the %%P/%%Q/%%R parts -- Run not attempted!");
        MessageBeep(MB_ICONASTERISK);
        return false;
    }
    *command = r.command.substr(0, 259);
    *unusable = r.unusable;
    if (r.writeGate)
        MyWriteStateData(0x2900, sizeof r.gate, &r.gate);
    if (r.writePlanPath2) {
        MyWriteStateData(0x0130, static_cast<uint32_t>(r.planPath2Text.size() + 1), r.planPath2Text.c_str());
        if (r.writeFlight)
            MyWriteStateData(0x3130, static_cast<uint32_t>(std::min<size_t>(r.flight.size(), 12)), r.flight.data());
    }
    return true;
}

void LoadIntercept(const std::string& path, DWORD thread)
{
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE lib = LoadLibraryA(path.c_str());
    SetErrorMode(oldMode);
    if (!lib)
        return;  // the program keeps running unhooked
    using HookFn = int(__stdcall*)(DWORD);
    if (auto hook = reinterpret_cast<HookFn>(reinterpret_cast<void*>(GetProcAddress(lib, "HookTheProgram")))) {
        int tries = 0;
        while (hook(thread) == 0) {
            if (++tries >= 40)
                return;
            Sleep(500);
        }
    }
    // The library stays loaded; scripts reach the program's devices through its entries.
    lua::SetInterceptLibrary(lib);
}

// The keys read after a successful start.
void AfterStart(ProgramSlots& slots, int slot, const SlotSettings& set, HANDLE process)
{
    KovelonApp& app = *slots.app;
    ProgramSlot& s = slots.slot[static_cast<size_t>(slot)];
    const uint32_t now = GetTickCount();
    if (set.keyboard != 0)
        AttachProgramKeyboard(app, set.keyboard, s.thread);
    if (s.thread != 0 && set.focus != FocusWish::None && slots.focusHolder == 0) {
        slots.focusHolder = static_cast<int64_t>(s.thread);
        slots.focusWindow = nullptr;
        if (set.focus == FocusWish::Restore) {
            slots.focusRestore = true;
            slots.lastFocus = now;
        }
    }
    if (!set.deny.empty() && app.engine)
        DenyParse(app.engine->deny, set.deny, slot + 1);
    if (s.thread != 0 && set.show.flags != 0) {
        s.showThread = s.thread;
        s.showDue = now + set.show.delayMs;
        s.showFlags = set.show.flags;
    }
    if (s.thread != 0 && !set.intercept.empty())
        LoadIntercept(set.intercept, s.thread);
    s.closeMode = kCloseNone;
    s.closeName.clear();
    if (set.hasClose && set.close.mode != kCloseNone) {
        s.closeMode = set.close.mode;
        s.closeName = set.close.name;
        if (set.close.mode == kCloseKill || set.close.mode == kCloseLast) {
            s.processHandle = process;
            return;
        }
    }
    if (process)
        CloseHandle(process);
}

}  // namespace

ProgramSlots& TheProgramSlots()
{
    static ProgramSlots slots;
    return slots;
}

void BindProgramSlots(ProgramSlots& slots, KovelonApp& app)
{
    slots.app = &app;
    if (app.settings.keepFocus)
        slots.focusHolder = -1;
}

int RunProgram(ProgramSlots& slots, int slot)
{
    if (!slots.app || slot < 0 || slot >= kProgramSlots)
        return -1;
    KovelonApp& app = *slots.app;
    if (slots.errorBoxOpen || app.pcShutdownPending || app.closing)
        return 0;
    slots.soundChangeTime = 0;
    slots.lastAttempt = slot;
    ProgramSlot& s = slots.slot[static_cast<size_t>(slot)];
    if (s.thread != 0 && s.windowSeen) {
        TopWindows t;
        EnumThreadWindows(s.thread, VisitTopWindow, reinterpret_cast<LPARAM>(&t));
        if (t.first) {
            if (app.log.options.keySend)
                AppLog("Program %d, Window = %04X", slot, static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.first)));
            return -1;  // still running: never started twice
        }
    }
    s.windowSeen = false;
    s.closeMode = kCloseNone;
    s.thread = 0;
    for (std::string& v : slots.savedSound)
        v.clear();

    const SlotSettings set = ReadSlotSettings(app.profile, slot);
    for (int i = 0; i < 3; ++i)
        if (set.hasDevice[static_cast<size_t>(i)]) {
            SetSoundMapper(i, set.device[static_cast<size_t>(i)], &slots.savedSound[static_cast<size_t>(i)]);
            slots.soundChangeTime = GetTickCount() | 1u;
        }
    if (set.run.empty())
        return set.delayMs;

    std::string command = set.run;
    CommandKind kind = ClassifyCommand(command);
    if (kind == CommandKind::CommandFile) {
        command = CommandFileLine(ReadWholeFile(AnalyseCommand(command, IniFolder(app)).path, 260));
        kind = ClassifyCommand(command) == CommandKind::Shortcut ? CommandKind::Shortcut : CommandKind::Program;
    }
    const ProgramCommand pc = AnalyseCommand(command, IniFolder(app));
    bool unusable = false;
    if (command.find("%P") != std::string::npos && !FillPlaceholders(slots, &command, &unusable))
        return -1;

    s.lastStart = GetTickCount();
    DWORD error = 0;
    HANDLE process = nullptr;
    bool ok = false;
    if (!unusable && kind == CommandKind::Shortcut) {
        SHELLEXECUTEINFOA sei{};
        sei.cbSize = sizeof sei;
        sei.fMask = SEE_MASK_NOCLOSEPROCESS;
        sei.lpVerb = "open";
        sei.lpFile = command.c_str();
        sei.nShow = SW_SHOWNORMAL;
        ok = ShellExecuteExA(&sei) != FALSE;
        error = ok ? 0 : GetLastError();
        process = ok ? sei.hProcess : nullptr;
    } else if (!unusable) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION pi{};
        char line[260];
        std::snprintf(line, sizeof line, "%s", command.c_str());
        ok = CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                            pc.folder.empty() ? nullptr : pc.folder.c_str(), &si, &pi) != FALSE;
        error = ok ? 0 : GetLastError();
        if (ok) {
            CloseHandle(pi.hThread);
            process = pi.hProcess;
            s.thread = pi.dwThreadId;
            s.process = pi.dwProcessId;
        }
    }
    AppLog("%s", pc.folder.c_str());
    AppLog("%s", command.c_str());
    if (!ok) {
        slots.errorBoxOpen = true;
        char text[400];
        std::snprintf(text, sizeof text, "Kovelon couldn't run: \"%s\" [Error=%ld]", command.c_str(),
                      unusable ? -1234L : static_cast<long>(error));
        AppLog("%s", text);
        MessageBeep(MB_ICONASTERISK);
        if (unusable)
            MessageBeep(MB_ICONASTERISK);
        else
            AppMessageBox(text, "KOVELON INI FILE", MB_ICONWARNING);
        slots.errorBoxOpen = false;
        s.runState = 0;
        return set.delayMs;
    }
    s.windowSeen = true;
    s.window = nullptr;
    s.command = command;
    s.runState = 1;
    if (s.processHandle) {
        CloseHandle(s.processHandle);
        s.processHandle = nullptr;
    }
    AfterStart(slots, slot, set, process);
    return set.delayMs;
}

void CloseProgram(ProgramSlots& slots, int slot)
{
    if (slot < 0 || slot >= kProgramSlots)
        return;
    ProgramSlot& s = slots.slot[static_cast<size_t>(slot)];
    if (!s.closeName.empty()) {
        // A launcher may have started the real program: find it by its file name.
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap != INVALID_HANDLE_VALUE) {
            const bool whole = s.closeName.find('\\') != std::string::npos;
            PROCESSENTRY32 pe{};
            pe.dwSize = sizeof pe;
            for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe)) {
                const char* exe = pe.szExeFile;
                const char* slash = std::strrchr(exe, '\\');
                if (!whole && slash)
                    exe = slash + 1;
                if (lstrcmpiA(exe, s.closeName.c_str()) != 0)
                    continue;
                if (s.processHandle)
                    CloseHandle(s.processHandle);
                s.processHandle = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pe.th32ProcessID);
                s.process = pe.th32ProcessID;
                if (s.closeMode != kCloseKill) {
                    HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
                    if (threads != INVALID_HANDLE_VALUE) {
                        THREADENTRY32 te{};
                        te.dwSize = sizeof te;
                        for (BOOL m = Thread32First(threads, &te); m; m = Thread32Next(threads, &te))
                            if (te.th32OwnerProcessID == pe.th32ProcessID) {
                                s.thread = te.th32ThreadID;
                                break;
                            }
                        CloseHandle(threads);
                    }
                }
                break;
            }
            CloseHandle(snap);
        }
    }
    if (s.closeMode == kCloseKill && s.processHandle) {
        AppLog("Terminating \"%s\" forcibly", s.command.c_str());
        TerminateProcess(s.processHandle, 0);
    } else if (s.thread != 0) {
        TopWindows t;
        t.post = s.closeMode != kCloseLast;
        EnumThreadWindows(s.thread, VisitTopWindow, reinterpret_cast<LPARAM>(&t));
        if (s.closeMode == kCloseLast && t.lastVisible) {
            AppLog("Closing \"%s\" via Close message", s.command.c_str());
            PostMessageA(t.lastVisible, WM_CLOSE, 0, 0);
        }
    } else {
        return;
    }
    if (s.processHandle) {
        CloseHandle(s.processHandle);
        s.processHandle = nullptr;
    }
    s.windowSeen = false;
    s.closeMode = kCloseNone;
    if (s.runState == 1)
        s.runState = 2;
    s.lastStart = GetTickCount();
    s.thread = 0;
}

bool CloseAllPrograms(ProgramSlots& slots, bool all)
{
    bool closed = false;
    for (int i = all ? 0 : 9; i < kProgramSlots; ++i)
        if (slots.slot[static_cast<size_t>(i)].closeMode != kCloseNone) {
            CloseProgram(slots, i);
            closed = true;
        }
    if (all && slots.app) {
        // Up to three class names, closed from the last to the first.
        std::array<std::string, 3> classes;
        size_t n = 0;
        const std::string& list = slots.app->settings.closeList;
        for (size_t at = 0; at <= list.size() && n < classes.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            std::string name = list.substr(at, std::min<size_t>(comma - at, 127));
            while (!name.empty() && static_cast<unsigned char>(name.front()) <= ' ')
                name.erase(0, 1);
            while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ')
                name.pop_back();
            if (!name.empty())
                classes[n++] = name;
            at = comma + 1;
        }
        for (size_t i = n; i-- > 0;) {
            if (HWND w = FindWindowExA(nullptr, nullptr, classes[i].c_str(), nullptr)) {
                PostMessageA(w, WM_CLOSE, 0, 0);
                closed = true;
            }
            Sleep(50);
        }
    }
    slots.readyCounter = 0;
    return closed;
}

void RestoreSoundMapper(ProgramSlots& slots, int slot)
{
    if (slots.app && slot >= 0 && slot < kProgramSlots) {
        const SlotSettings set = ReadSlotSettings(slots.app->profile, slot);
        for (int i = 0; i < 3; ++i) {
            const std::string& saved = slots.savedSound[static_cast<size_t>(i)];
            if (!saved.empty() && set.restore[static_cast<size_t>(i)])
                SetSoundMapper(i, saved, nullptr);
        }
        for (std::string& v : slots.savedSound)
            v.clear();
        for (int i = 0; i < 3; ++i)
            if (set.hasAfter[static_cast<size_t>(i)])
                SetSoundMapper(i, set.after[static_cast<size_t>(i)], nullptr);
    }
    slots.soundChangeTime = 0;
}

void ProgramTimerSteps(ProgramSlots& slots, uint32_t now)
{
    if (!slots.app)
        return;
    KovelonApp& app = *slots.app;
    const bool connected = app.connection.load() != 0 && !app.waiting.load();

    // RunReady: once per connection, one slot per tick once the previous delay has passed.
    if (!connected || app.closing) {
        for (int i = 9; i < 18; ++i)
            if (slots.slot[static_cast<size_t>(i)].runState == 3)
                slots.readyCounter = 0;
    }
    const uint32_t lastShutdown = app.shutdownActionTime.load();
    const bool closingNotice = app.fsClosingDown.load() && now - app.closingDownTime.load() < 60000;
    if (connected && app.dataSinceConnection.load() && app.store->Known[0x0560] != 0 && !app.closing &&
        slots.readyCounter < 9 && !closingNotice && (lastShutdown == 0 || now - lastShutdown >= 20000)) {
        if (static_cast<int32_t>(now - slots.nextReady) >= 0 || slots.nextReady == 0) {
            const int delay = RunProgram(slots, 9 + slots.readyCounter);
            ++slots.readyCounter;
            slots.nextReady = delay < 1 ? 0 : now + static_cast<uint32_t>(delay);
        }
        if (slots.soundChangeTime != 0 &&
            (slots.nextReady == 0 || static_cast<int32_t>(slots.nextReady - (slots.soundChangeTime + 10000)) <= 0))
            RestoreSoundMapper(slots, slots.lastAttempt);
    }
    // The simulator closing after we closed a program lets the RunReady group start again.
    if (app.fsClosingDown.load() && !slots.sawClosing) {
        for (ProgramSlot& s : slots.slot)
            if (s.runState == 2)
                s.runState = 3;
    }
    slots.sawClosing = app.fsClosingDown.load();

    // Show: after its delay, minimise, maximise, hide or restore the program's window.
    for (ProgramSlot& s : slots.slot) {
        if (s.showFlags == 0 || static_cast<int32_t>(now - s.showDue) <= 0)
            continue;
        if (HWND w = FindDisplayWindow(s.showThread)) {
            const int cmd = (s.showFlags & kShowMin) ? SW_MINIMIZE
                            : (s.showFlags & kShowMax) ? SW_MAXIMIZE
                            : (s.showFlags & kShowHide) ? SW_HIDE
                                                        : SW_RESTORE;
            ShowWindow(w, cmd);
            UpdateWindow(w);
            s.showFlags = 0;
            s.window = w;
        }
        slots.lastFocus = now;
    }

    // Focus for a program holder; the client window itself (KeepFocus) is kept by the main window.
    if (slots.focusHolder > 0 && connected && !app.closing && now - slots.lastFocus > slots.focusInterval &&
        wire::LoadU16(&app.store->Data[0x3364]) == 0 && wire::LoadU16(&app.store->Data[0x0264]) == 0) {
        if (!slots.focusWindow || !IsWindow(slots.focusWindow))
            slots.focusWindow = FindDisplayWindow(static_cast<DWORD>(slots.focusHolder));
        if (slots.focusWindow) {
            SetForegroundWindow(slots.focusWindow);
            if (slots.focusRestore) {
                ShowWindow(slots.focusWindow, SW_RESTORE);
                UpdateWindow(slots.focusWindow);
            }
        }
        slots.focusInterval = 500;
        slots.lastFocus = now;
    }
}

ProgramRunnerApi ProgramSlotsRunner(ProgramSlots& slots)
{
    ProgramRunnerApi api;
    api.ctx = &slots;
    api.run = [](void* ctx, int slot) { return RunProgram(*static_cast<ProgramSlots*>(ctx), slot); };
    api.close = [](void* ctx, int slot) { CloseProgram(*static_cast<ProgramSlots*>(ctx), slot); };
    api.mainThread = [](void* ctx, int slot) { return static_cast<ProgramSlots*>(ctx)->slot[static_cast<size_t>(slot)].thread; };
    api.lastStart = [](void* ctx, int slot) {
        return static_cast<ProgramSlots*>(ctx)->slot[static_cast<size_t>(slot)].lastStart;
    };
    api.window = [](void* ctx, int slot) { return static_cast<ProgramSlots*>(ctx)->slot[static_cast<size_t>(slot)].window; };
    api.setWindow = [](void* ctx, int slot, HWND window) {
        static_cast<ProgramSlots*>(ctx)->slot[static_cast<size_t>(slot)].window = window;
    };
    return api;
}

}  // namespace kovenet::client::input
