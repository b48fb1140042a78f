// Program slots on Windows: starting a slot's Run command and closing its windows, for RUN and CLOSE key sends.
#include "client/input/win/program_slots_win.h"

#include <cstdio>

#include "client/core/win/kovelon_app.h"
#include "client/input/program_slots.h"

namespace kovenet::client::input {

namespace {

struct TopWindows {
    HWND first = nullptr;
    int count = 0;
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
    ++t->count;
    if (t->post) {
        PostMessageA(hwnd, WM_CLOSE, 0, 0);
        Sleep(50);
        return TRUE;
    }
    return FALSE;
}

std::string IniFolder(const KovelonApp& app)
{
    const size_t slash = app.settingsPath.find_last_of('\\');
    return slash == std::string::npos ? std::string() : app.settingsPath.substr(0, slash);
}

}  // namespace

void BindProgramSlots(ProgramSlots& slots, KovelonApp& app)
{
    slots.app = &app;
}

int RunProgram(ProgramSlots& slots, int slot)
{
    if (!slots.app || slot < 0 || slot >= kProgramSlots)
        return -1;
    KovelonApp& app = *slots.app;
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
    s.thread = 0;

    char command[260] = {};
    const std::string key = SlotKey("Run", slot);
    if (!app.profile.get || !app.profile.get(app.profile.ctx, "User", key.c_str(), command, sizeof command))
        return -1;
    command[sizeof command - 1] = '\0';
    const ProgramCommand c = AnalyseCommand(command, IniFolder(app));
    if (std::string(command).find("%P") != std::string::npos) {
        // Plan placeholders need the plan step of the program runner; until then nothing starts.
        AppLog("%s", command);
        AppLog("ERROR: could not replace the %%P/%%Q/%%R parts -- Run not attempted!");
        MessageBeep(MB_ICONASTERISK);
        return -1;
    }
    s.lastStart = GetTickCount();
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    char line[260];
    std::snprintf(line, sizeof line, "%s", command);
    const BOOL ok = CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                                   c.folder.empty() ? nullptr : c.folder.c_str(), &si, &pi);
    const DWORD error = ok ? 0 : GetLastError();
    AppLog("%s", c.folder.c_str());
    AppLog("%s", command);
    if (!ok) {
        char text[400];
        std::snprintf(text, sizeof text, "Kovelon couldn't run: \"%s\" [Error=%lu]", command,
                      static_cast<unsigned long>(error));
        AppLog("%s", text);
        MessageBeep(MB_ICONASTERISK);
        AppMessageBox(text, "KOVELON INI FILE", MB_ICONWARNING);
        s.runState = 0;
        return -1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    s.windowSeen = true;
    s.window = nullptr;
    s.thread = pi.dwThreadId;
    s.process = pi.dwProcessId;
    s.command = command;
    s.runState = 1;
    return -1;  // no Delay for key-send starts
}

void CloseProgram(ProgramSlots& slots, int slot)
{
    if (slot < 0 || slot >= kProgramSlots)
        return;
    ProgramSlot& s = slots.slot[static_cast<size_t>(slot)];
    if (s.thread == 0)
        return;
    TopWindows t;
    t.post = true;
    EnumThreadWindows(s.thread, VisitTopWindow, reinterpret_cast<LPARAM>(&t));
    s.windowSeen = false;
    if (s.runState == 1)
        s.runState = 2;
    s.lastStart = GetTickCount();
    s.thread = 0;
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
