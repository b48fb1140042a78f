// The ext library's programs on Windows (the ExtProgram list, starting, finding, closing, placing, keys).
#include "client/lua/win/ext_win.h"

#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kovenet::lua {

namespace {

// A script's handle is kHandleBase + the entry's place in the list. The number is all a script
// ever holds: every use looks it up again, so a stale or invented one finds nothing.
constexpr uint32_t kHandleBase = 0x10000;
// One runaway script must not make the client hold unbounded process handles.
constexpr size_t kMaxPrograms = 1024;
// With the whole-screen entry added first, AddMonitor stops once the list has more than 8 entries,
// so it holds at most 9.
constexpr size_t kMaxMonitors = 8;

// process is the entry's own handle, closed by EndExtPrograms or when Append fails. threadId is
// used to find windows and to post WM_CLOSE, and window is only a cache that WindowForHandle
// checks before use.
struct ExtProgram {
    DWORD threadId = 0;
    DWORD processId = 0;
    HANDLE process = nullptr;
    UINT_PTR timerId = 0;
    uint32_t flags = 0;
    HWND window = nullptr;
    char name[260] = {};
};

struct ExtSide {
    ExtWinSetup setup;
    ExtOps ops;
    // Appends, the remembered windows and timers change under it; entries are removed only at exit.
    CRITICAL_SECTION lock;
    // A fixed array, so an index stays valid and entries never move when another is appended.
    std::array<ExtProgram, kMaxPrograms> list;
    size_t count = 0;
    HWND timerWindow = nullptr;
    bool monitorsBuilt = false;
    std::vector<ExtRect> monitors;
    // Read at every SendInputOp; null means the system's SendInput.
    std::atomic<ExtSendInputFn> sendInput{nullptr};
};

ExtSide* side = nullptr;

// Close posts this to the timer window with the handle in wParam and the delay in lParam, so the
// timer is set on the thread that owns that window.
constexpr UINT kMsgCloseTimer = WM_APP + 0x7E1;
constexpr char kTimerWindowClass[] = "KovelonExtTimers";

// Uses side->lock, so it is valid only after InitExtPrograms.
struct Lock {
    Lock() { EnterCriticalSection(&side->lock); }
    ~Lock() { LeaveCriticalSection(&side->lock); }
};

void ClientLine(const std::string& line)
{
    if (side->setup.clientLog)
        side->setup.clientLog(side->setup.ctx, line.c_str());
}

// "Ext: <what> \"name\""
void Log(const char* what, const char* name)
{
    ClientLine(std::string("Ext: ") + what + " \"" + name + "\"");
}

// "Ext: Failed <error> <what> \"name\""
void LogFailed(DWORD error, const char* what, const char* name)
{
    ClientLine("Ext: Failed " + std::to_string(static_cast<int>(error)) + " " + what + " \"" + name + "\"");
}

// A copy of the entry, when the handle is one in the list.
bool Lookup(uint32_t handle, ExtProgram* copy, size_t* index = nullptr)
{
    Lock hold;
    if (handle < kHandleBase || handle - kHandleBase >= side->count)
        return false;
    const size_t i = handle - kHandleBase;
    if (copy)
        *copy = side->list[i];
    if (index)
        *index = i;
    return true;
}

// The new entry's handle, or 0 when the list is full.
uint32_t Append(const ExtProgram& entry)
{
    Lock hold;
    if (side->count >= kMaxPrograms)
        return 0;
    side->list[side->count] = entry;
    return kHandleBase + static_cast<uint32_t>(side->count++);
}

// Checked before starting, so no program is launched when no entry could take it; Append checks
// again because another thread can fill the list in between.
bool ListFull()
{
    Lock hold;
    return side->count >= kMaxPrograms;
}

// The first running process whose executable matches name; its id in *pid.
bool FindProcess(const char* name, DWORD* pid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    bool found = false;
    for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
        pe.szExeFile[sizeof pe.szExeFile - 1] = 0;
        if (ExeNameMatches(pe.szExeFile, name)) {
            if (pid)
                *pid = pe.th32ProcessID;
            found = true;
            break;
        }
    }
    CloseHandle(snap);
    return found;
}

// Returns the first thread listed in the snapshot for that process, or 0 when none is found.
DWORD FirstThreadOf(DWORD pid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    DWORD tid = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == pid) {
            tid = te.th32ThreadID;
            break;
        }
    }
    CloseHandle(snap);
    return tid;
}

// Stops at the thread's first window that has no parent.
BOOL CALLBACK FirstParentless(HWND hwnd, LPARAM found)
{
    if (GetParent(hwnd) != nullptr)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
}

HWND FirstWindowOfThread(DWORD tid)
{
    HWND found = nullptr;
    if (tid != 0)
        EnumThreadWindows(tid, FirstParentless, reinterpret_cast<LPARAM>(&found));
    return found;
}

struct ProcessWindow {
    DWORD pid;
    HWND window;
};

// EnumWindows lists top-level windows, and this stops at the first one owned by the process.
BOOL CALLBACK FirstOfProcess(HWND hwnd, LPARAM param)
{
    auto* p = reinterpret_cast<ProcessWindow*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != p->pid)
        return TRUE;
    p->window = hwnd;
    return FALSE;
}

// A name that matches a running executable is never tried as a window title, even when its thread
// has no window.
HWND WindowForName(const char* name)
{
    DWORD pid = 0;
    if (FindProcess(name, &pid))
        return FirstWindowOfThread(FirstThreadOf(pid));
    return FindWindowA(nullptr, name);
}

// The cached window is used while it exists; otherwise the thread's first window is found again
// and cached in the entry.
HWND WindowForHandle(uint32_t handle)
{
    ExtProgram e;
    size_t index = 0;
    if (!Lookup(handle, &e, &index))
        return nullptr;
    if (e.window && IsWindow(e.window))
        return e.window;
    HWND w = FirstWindowOfThread(e.threadId);
    if (w) {
        Lock hold;
        side->list[index].window = w;
    }
    return w;
}

HWND MainWindow()
{
    if (side->setup.mainWindow && IsWindow(side->setup.mainWindow))
        return side->setup.mainWindow;
    // The fallback is a window of class "FS98MAIN".
    return FindWindowA("FS98MAIN", nullptr);
}

void BringToFront(HWND w)
{
    BringWindowToTop(w);
    SetForegroundWindow(w);
}

// A started program does not keep the focus unless the script asked for it.
void RefocusClient(uint32_t flags)
{
    if (flags & kExtFocus)
        return;
    Sleep(20);
    if (HWND main = MainWindow())
        BringToFront(main);
}

// Returns 0 with *handle set, kExtAlreadyRunning, kExtNoRoom, or the Win32 error, with
// ERROR_GEN_FAILURE when that error is 0. "app.exe" with "-x" becomes a quoted full path followed
// by " -x".
int32_t Run(const char* path, const char* params, uint32_t flags, bool onlyIfNotRunning, uint32_t* handle)
{
    if (onlyIfNotRunning && FindProcess(path, nullptr))
        return kExtAlreadyRunning;
    if (ListFull())
        return kExtNoRoom;
    const std::string full = ExtProgramPath(path, side->setup.programFolder.c_str());
    const std::string folder = ExtProgramFolder(full);
    // The path is quoted and the parameters follow exactly as the script gave them.
    std::string command = "\"" + full + "\"";
    if (params)
        command += std::string(" ") + params;
    // CreateProcessA may write into its command line, so it gets a writable copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(ExtShowCommand(flags));
    DWORD creation = CREATE_DEFAULT_ERROR_MODE;
    // kExtHigh takes precedence when both priority flags are set.
    if (flags & kExtHigh)
        creation |= HIGH_PRIORITY_CLASS;
    else if (flags & kExtLow)
        creation |= IDLE_PRIORITY_CLASS;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(full.c_str(), line.data(), nullptr, nullptr, FALSE, creation, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        const DWORD error = GetLastError();
        LogFailed(error, "starting", path);
        return static_cast<int32_t>(error != 0 ? error : ERROR_GEN_FAILURE);
    }
    // Only the process handle is kept; the thread is tracked by its id.
    CloseHandle(pi.hThread);
    ExtProgram e;
    e.threadId = pi.dwThreadId;
    e.processId = pi.dwProcessId;
    e.process = pi.hProcess;
    e.flags = flags;
    std::snprintf(e.name, sizeof e.name, "%s", path);
    *handle = Append(e);
    // The program was started and keeps running, but it has no entry.
    if (*handle == 0) {
        CloseHandle(pi.hProcess);
        return kExtNoRoom;
    }
    Log("Starting", path);
    RefocusClient(flags);
    return 0;
}

// The error comes from GetLastError, or from hInstApp when that is 0. When no process handle comes
// back, the entry holds no process, thread or window.
int32_t Shell(const char* path, const char* params, uint32_t flags, uint32_t* handle)
{
    if (ListFull())
        return kExtNoRoom;
    // COM belongs to the thread that calls the shell; each script thread initialises it once.
    thread_local bool comReady = false;
    if (!comReady) {
        // The result is not checked; comReady is set either way, so each thread makes only one
        // attempt.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        comReady = true;
    }
    const std::string full = ExtProgramPath(path, side->setup.programFolder.c_str());
    const std::string folder = ExtProgramFolder(full);
    const char* verb = ShellVerb(flags);
    SHELLEXECUTEINFOA sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    sei.lpVerb = verb;
    sei.lpFile = full.c_str();
    sei.lpParameters = params;
    sei.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    sei.nShow = ExtShowCommand(flags);
    if (!ShellExecuteExA(&sei)) {
        DWORD error = GetLastError();
        if (error == 0)
            error = static_cast<DWORD>(reinterpret_cast<uintptr_t>(sei.hInstApp));
        LogFailed(error, "shelling", path);
        return static_cast<int32_t>(error != 0 ? error : ERROR_GEN_FAILURE);
    }
    Sleep(20);
    ExtProgram e;
    e.process = sei.hProcess;
    e.flags = flags;
    std::snprintf(e.name, sizeof e.name, "%s", path);
    if (sei.hProcess) {
        e.processId = GetProcessId(sei.hProcess);
        ProcessWindow pw{e.processId, nullptr};
        EnumWindows(FirstOfProcess, reinterpret_cast<LPARAM>(&pw));
        e.window = pw.window;
        // The window's own thread is preferred, and the process's first listed thread is used when
        // there is no window yet.
        e.threadId = pw.window ? GetWindowThreadProcessId(pw.window, nullptr) : FirstThreadOf(e.processId);
    }
    *handle = Append(e);
    if (*handle == 0) {
        if (sei.hProcess)
            CloseHandle(sei.hProcess);
        return kExtNoRoom;
    }
    ClientLine(std::string("Ext: Shelling \"") + path + "\" (for \"" + verb + "\")");
    RefocusClient(flags);
    return 0;
}

int32_t Start(void*, ExtStart kind, const char* path, const char* params, uint32_t flags, uint32_t* handle)
{
    *handle = 0;
    if (!path || !*path)
        return kExtNoPath;
    if (kind == ExtStart::Shell)
        return Shell(path, params, flags, handle);
    return Run(path, params, flags, kind == ExtStart::RunIf, handle);
}

bool IsRunning(void*, uint32_t handle, const char* name)
{
    if (handle != 0) {
        ExtProgram e;
        // A handle is checked by the executable name stored in its entry, not by its process
        // handle, so any running process with that name counts.
        return Lookup(handle, &e) && FindProcess(e.name, nullptr);
    }
    return name && FindProcess(name, nullptr);
}

// Every successful call appends a new entry, even for a window already in the list. When
// OpenProcess fails, the entry still counts but has no process, so Kill does nothing for it.
uint32_t GetHandle(void*, const char* name)
{
    HWND w = WindowForName(name);
    if (!w)
        return 0;
    ExtProgram e;
    e.window = w;
    e.threadId = GetWindowThreadProcessId(w, &e.processId);
    e.process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, e.processId);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    const uint32_t handle = Append(e);
    if (handle == 0) {
        if (e.process)
            CloseHandle(e.process);
        return 0;
    }
    Log("Found", name);
    return handle;
}

BOOL CALLBACK PostClose(HWND hwnd, LPARAM)
{
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

// Posts WM_CLOSE to each top-level window of the stored thread, without waiting.
void AskToClose(const ExtProgram& e)
{
    Log("Terminating", e.name);
    if (e.threadId != 0)
        EnumThreadWindows(e.threadId, PostClose, 0);
}

// A zero-time wait that times out means the process has not ended.
bool StillRunning(const ExtProgram& e)
{
    return e.process && WaitForSingleObject(e.process, 0) == WAIT_TIMEOUT;
}

void Close(void*, uint32_t handle, uint32_t ms)
{
    ExtProgram e;
    if (!Lookup(handle, &e))
        return;
    AskToClose(e);
    // The delayed kill needs both a nonzero delay and the timer window.
    if (ms != 0 && side->timerWindow)
        PostMessageA(side->timerWindow, kMsgCloseTimer, handle, static_cast<LPARAM>(ms));
}

void Kill(void*, uint32_t handle)
{
    ExtProgram e;
    if (!Lookup(handle, &e))
        return;
    Log("Killing", e.name);
    if (e.process)
        TerminateProcess(e.process, 0);
}

// The close timer's id is the handle, so a tick finds its entry by the same lookup as a script.
void CALLBACK CloseTimerProc(HWND hwnd, UINT, UINT_PTR id, DWORD)
{
    // Killed first, so each delayed close fires once.
    KillTimer(hwnd, id);
    ExtProgram e;
    size_t index = 0;
    if (!Lookup(static_cast<uint32_t>(id), &e, &index))
        return;
    {
        Lock hold;
        side->list[index].timerId = 0;
    }
    if (StillRunning(e))
        TerminateProcess(e.process, 0);
}

LRESULT CALLBACK TimerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != kMsgCloseTimer)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    size_t index = 0;
    // A nonzero id with a window makes SetTimer return that id, so the stored timerId is the
    // handle.
    if (Lookup(static_cast<uint32_t>(wParam), nullptr, &index) && lParam > 0) {
        const UINT_PTR id = SetTimer(hwnd, wParam, static_cast<UINT>(lParam), CloseTimerProc);
        Lock hold;
        side->list[index].timerId = id;
    }
    return 0;
}

uintptr_t FindWindowOp(void*, uint32_t handle, const char* name)
{
    // A nonzero handle wins over name, and it never falls back to the name.
    HWND w = handle != 0 ? WindowForHandle(handle) : name ? WindowForName(name) : nullptr;
    return reinterpret_cast<uintptr_t>(w);
}

HWND Hwnd(uintptr_t w)
{
    return reinterpret_cast<HWND>(w);
}

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM)
{
    if (side->monitors.size() > kMaxMonitors)
        return FALSE;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (GetMonitorInfoA(monitor, &mi))
        side->monitors.push_back({mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom});
    return TRUE;
}

// The list is built on the first call: index 0 is the primary screen from the system metrics, then
// each monitor's rectangle in enumeration order.
bool Monitor(void*, int index, ExtRect* rect)
{
    Lock hold;
    if (!side->monitorsBuilt) {
        side->monitorsBuilt = true;
        side->monitors.push_back({0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
        EnumDisplayMonitors(nullptr, nullptr, AddMonitor, 0);
    }
    if (index < 0 || static_cast<size_t>(index) >= side->monitors.size())
        return false;
    *rect = side->monitors[static_cast<size_t>(index)];
    return true;
}

// The z-order and activation are never changed; the move and size flags decide which of x, y and
// cx, cy apply.
bool Place(void*, uintptr_t w, bool move, bool size, int32_t x, int32_t y, int32_t cx, int32_t cy)
{
    UINT how = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
    if (!move)
        how |= SWP_NOMOVE;
    if (!size)
        how |= SWP_NOSIZE;
    return SetWindowPos(Hwnd(w), nullptr, x, y, cx, cy, how) != 0;
}

void Show(void*, uintptr_t w, uint32_t flags)
{
    HWND hwnd = Hwnd(w);
    if (flags & kExtFocus) {
        ShowWindow(hwnd, SW_SHOW);
        BringToFront(hwnd);
        return;
    }
    // kExtFocus is handled above; otherwise kExtMax beats kExtMin, which beats kExtHide. The
    // default shows the window without activating it.
    int how = SW_SHOWNOACTIVATE;
    if (flags & kExtMax)
        how = SW_SHOWMAXIMIZED;
    else if (flags & kExtMin)
        how = SW_SHOWMINNOACTIVE;
    else if (flags & kExtHide)
        how = SW_HIDE;
    // A program's first ShowWindow may take its start-up show state instead: ask twice.
    ShowWindow(hwnd, how);
    ShowWindow(hwnd, how);
}

void Focus(void*, uintptr_t w)
{
    if (w == 0) {
        // The client's own window comes back to the front as it was; it is not shown when hidden.
        if (HWND main = MainWindow())
            BringToFront(main);
        return;
    }
    ShowWindow(Hwnd(w), SW_SHOW);
    BringToFront(Hwnd(w));
}

bool PostMessageOp(void*, uintptr_t w, uint32_t message, uint32_t first, uint32_t second)
{
    // second goes through int32_t, so 0xFFFFFFFF reaches a 64-bit LPARAM as -1 and not as
    // 4294967295.
    return PostMessageA(Hwnd(w), message, first, static_cast<LPARAM>(static_cast<int32_t>(second))) != 0;
}

bool CharKey(void*, unsigned char c, uint8_t* vk, bool* shift)
{
    // The low byte is the virtual key and bit 0x100 means Shift; the Ctrl and Alt bits are
    // ignored.
    const SHORT k = VkKeyScanA(static_cast<CHAR>(c));
    if (k == -1)
        return false;
    *vk = static_cast<uint8_t>(k & 0xFF);
    *shift = (k & 0x100) != 0;
    return true;
}

uint8_t ScanOf(void*, uint8_t vk)
{
    return static_cast<uint8_t>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
}

// Returns the number of events inserted, as reported by SendInput or by the override.
uint32_t SendInputOp(void*, const ExtInput* inputs, uint32_t count)
{
    std::vector<INPUT> batch(count);
    for (uint32_t i = 0; i < count; ++i) {
        batch[i].type = INPUT_KEYBOARD;
        batch[i].ki.wVk = inputs[i].vk;
        batch[i].ki.wScan = inputs[i].scan;
        batch[i].ki.dwFlags = (inputs[i].flags & kInputKeyUp ? KEYEVENTF_KEYUP : 0) |
                              (inputs[i].flags & kInputExtended ? KEYEVENTF_EXTENDEDKEY : 0);
    }
    const ExtSendInputFn fn = side->sendInput.load();
    return fn ? fn(count, batch.data(), sizeof(INPUT)) : SendInput(count, batch.data(), sizeof(INPUT));
}

}  // namespace

// Runs once. The timer window is message-only and belongs to the calling thread, whose message
// loop must run for delayed closes to fire. A RegisterClassA failure is not checked.
void InitExtPrograms(const ExtWinSetup& setup)
{
    if (side)
        return;
    side = new ExtSide();
    InitializeCriticalSection(&side->lock);
    side->setup = setup;
    ExtOps& o = side->ops;
    o.ctx = side;
    o.isHandle = [](void*, uint32_t h) { return Lookup(h, nullptr); };
    o.start = Start;
    o.isRunning = IsRunning;
    o.getHandle = GetHandle;
    o.close = Close;
    o.kill = Kill;
    o.findWindow = FindWindowOp;
    o.windowAlive = [](void*, uintptr_t w) { return IsWindow(Hwnd(w)) != 0; };
    o.monitor = Monitor;
    o.place = Place;
    o.show = Show;
    o.focus = Focus;
    o.postMessage = PostMessageOp;
    o.charKey = CharKey;
    o.scanOf = ScanOf;
    o.sendInput = SendInputOp;
    o.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    o.log = [](void*, const char* line) {
        if (side->setup.clientLog)
            side->setup.clientLog(side->setup.ctx, line);
    };
    o.keyLogging = [](void*) { return side->setup.keyLogging && side->setup.keyLogging(side->setup.ctx); };
    WNDCLASSA wc{};
    wc.lpfnWndProc = TimerWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kTimerWindowClass;
    RegisterClassA(&wc);
    side->timerWindow = CreateWindowExA(0, kTimerWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                        nullptr);
}

const ExtOps* ExtWinOps()
{
    return side ? &side->ops : nullptr;
}

// All entries are taken and count is set to 0, so every handle stops resolving. Each program is
// then killed when marked kExtKill, asked to close when marked kExtClose, or left running, and its
// process handle is closed in every case.
void EndExtPrograms()
{
    if (!side)
        return;
    std::vector<ExtProgram> taken;
    {
        Lock hold;
        taken.assign(side->list.begin(), side->list.begin() + static_cast<std::ptrdiff_t>(side->count));
        side->count = 0;
    }
    for (const ExtProgram& e : taken) {
        if (e.timerId && side->timerWindow)
            KillTimer(side->timerWindow, e.timerId);
        if (StillRunning(e)) {
            if (e.flags & kExtKill) {
                Log("Killing", e.name);
                TerminateProcess(e.process, 0);
            } else if (e.flags & kExtClose) {
                AskToClose(e);
            }
        }
        if (e.process)
            CloseHandle(e.process);
    }
}

// Ignored before InitExtPrograms; passing null goes back to the system's SendInput.
void SetExtSendInput(ExtSendInputFn fn)
{
    if (side)
        side->sendInput.store(fn);
}

}  // namespace kovenet::lua
