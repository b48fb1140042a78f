// Script threads (the script table of 256 slots: start, the script thread, kill, ending from inside, logs).
#include "client/lua/win/scripts_win.h"

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/script_paths.h"
#include "client/lua/script_setup.h"
#include "client/lua/shared_globals.h"

namespace kovenet::lua {

namespace {

struct ScriptSlot {
    char path[260];
    int32_t param;
    std::atomic<HANDLE> thread;  // empty: the slot is free
    std::atomic<lua_State*> state;
    void (*exitRoutine)(ScriptSlot& slot);
    HANDLE logFile;  // INVALID_HANDLE_VALUE: none
    // (The script's event traps and timer are kept by the event system, under the slot's index.)
    uint8_t goFlight[40];
    // The engine's own: the per-state fields, the state's private heap, and a kill in progress
    // (the slot is not handed out again until the killer is done with it).
    ScriptState script;
    HANDLE heap;
    std::atomic<bool> killing;
    // Signalled when something is owed to the script, and when it is asked to stop.
    HANDLE wake;
    // Set (under the table lock) once the thread has left its Lua run for good: what it does then
    // (closing its state, its ports and its log) is bounded and never waits on the killer, so it is
    // waited for and never ended from outside — ended inside a system call it could leave a lock
    // of the process held for ever.
    std::atomic<bool> ending;
};

struct ScriptEngine {
    std::array<ScriptSlot, kScriptSlots> slots;
    bool ready = false;
    // Finding and claiming a slot is one step; thread handles change hands under it.
    CRITICAL_SECTION tableLock;
    // Holds the event lock: a thread is never ended from outside while it holds it.
    EventSystem* events = nullptr;
    // A message-only window of the main thread, where the scripts' interval timers run.
    HWND timerWindow = nullptr;
    CRITICAL_SECTION displayLock;
    ScriptEngineSetup setup;
    ScriptHost host;
};

ScriptEngine* engine = nullptr;

// An event loop with nothing owed waits this long at most: often enough to ask the server again
// for watched offsets it does not hold yet and to take in globals, rarely enough to cost nothing.
constexpr DWORD kEventIdleWaitMs = 50;
constexpr int kKillPolls = 10;
constexpr DWORD kKillPollMs = 3;
// How long a kill waits for a script's call into the main thread before ending it regardless.
constexpr DWORD kHostCallWaitMs = 3000;
// Ending takes a port's flush and close per open device, a few hundred ms each.
constexpr DWORD kEndingWaitMs = 30000;

void ClientLog(const char* text)
{
    if (engine->setup.clientLog)
        engine->setup.clientLog(engine->setup.ctx, text);
}

// "LUA: \"path\": what"
void ClientLogScript(const char* path, const char* what)
{
    char line[400];
    std::snprintf(line, sizeof line, "LUA: \"%s\": %s", path, what);
    ClientLog(line);
}

void WriteRaw(HANDLE file, const char* text)
{
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void OpenScriptLog(ScriptSlot& slot)
{
    const std::string path = ScriptLogPath(slot.path, engine->setup.logFolder);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(file, 0, nullptr, FILE_END);
    SYSTEMTIME t;
    GetLocalTime(&t);
    char header[600];
    const int n = std::snprintf(header, sizeof header,
                                "********* LUA: \"%s\" Log [from Kovelon] *********\r\n"
                                "Date (dmy): %02d/%02d/%02d, Time %02d:%02d:%02d.%03d: Client name is %s\r\n",
                                ScriptBaseName(slot.path).c_str(), t.wDay, t.wMonth, t.wYear % 100, t.wHour, t.wMinute,
                                t.wSecond, t.wMilliseconds, engine->setup.clientName.c_str());
    if (n > 0) {
        WriteRaw(file, header);
        OutputDebugStringA(header);
    }
    slot.logFile = file;
}

void CloseScriptLog(ScriptSlot& slot)
{
    HANDLE file = slot.logFile;
    if (file == INVALID_HANDLE_VALUE)
        return;
    WriteRaw(file, "********* LUA execution terminated: Log Closed *********\r\n\r\n");
    slot.logFile = INVALID_HANDLE_VALUE;
    CloseHandle(file);
}

void* HeapAllocator(void* ud, void* ptr, size_t, size_t nsize)
{
    HANDLE heap = static_cast<ScriptSlot*>(ud)->heap;
    if (nsize == 0) {
        if (ptr)
            HeapFree(heap, 0, ptr);
        return nullptr;
    }
    return ptr ? HeapReAlloc(heap, 0, ptr, nsize) : HeapAlloc(heap, 0, nsize);
}

// Marks LuaSocket's object closed before closing its socket, so that the script's own close
// cannot later close a socket number that has been reused meanwhile.
void CloseAcceptSocket(ScriptState& s)
{
    const uintptr_t sock = s.acceptSocket.exchange(0);
    void* object = s.acceptObject.exchange(nullptr);
    if (!sock)
        return;
    if (object) {
        const SOCKET invalid = INVALID_SOCKET;
        std::memcpy(object, &invalid, sizeof invalid);
    }
    closesocket(static_cast<SOCKET>(sock));
}

int IndexOf(const ScriptSlot& slot)
{
    return static_cast<int>(&slot - engine->slots.data());
}

void FreeEvents(ScriptSlot& slot)
{
    FreeScriptEvents(*engine->events, IndexOf(slot));
    // Every end of a script comes here once its thread no longer runs Lua: its devices go too.
    // Closing takes a while; counted as a call into the host, so that a kill waits for it
    // instead of ending the thread with a port half closed.
    if (engine->host.devices) {
        HostCall call(&slot.script);
        CloseDevicesOf(*engine->host.devices, &slot.script);
    }
}

void StopTimer(ScriptSlot& slot)
{
    StopScriptTimer(*engine->events, IndexOf(slot));
}

// Timers belong to the thread of the window they are set on, and a script thread has no message
// loop: the script thread asks the main thread by a message, and the tick comes back as a flag.
constexpr UINT kMsgScriptTimer = WM_APP + 0x7E0;
constexpr char kTimerWindowClass[] = "KovelonScriptTimers";

void CALLBACK ScriptTimerProc(HWND hwnd, UINT, UINT_PTR id, DWORD)
{
    if (!ScriptTimerTick(*engine->events, static_cast<uint32_t>(id)))
        KillTimer(hwnd, id);
}

LRESULT CALLBACK TimerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != kMsgScriptTimer)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    // lParam: the interval, or 0 to stop.
    if (lParam > 0)
        SetTimer(hwnd, wParam, static_cast<UINT>(lParam), ScriptTimerProc);
    else
        KillTimer(hwnd, wParam);
    return 0;
}

void PostTimer(uint32_t id, uint32_t intervalMs)
{
    if (engine->timerWindow)
        PostMessageA(engine->timerWindow, kMsgScriptTimer, id, static_cast<LPARAM>(intervalMs));
}

void CreateTimerWindow()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = TimerWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kTimerWindowClass;
    RegisterClassA(&wc);
    engine->timerWindow = CreateWindowExA(0, kTimerWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          wc.hInstance, nullptr);
}

// The state leaves the slot under the table lock, so a killer that asks it to stop (under the
// same lock) never touches a state being closed.
void CloseState(ScriptSlot& slot)
{
    EnterCriticalSection(&engine->tableLock);
    lua_State* L = slot.state.exchange(nullptr);
    slot.script.L = nullptr;
    LeaveCriticalSection(&engine->tableLock);
    if (L)
        lua_close(L);
    if (slot.heap) {
        HeapDestroy(slot.heap);
        slot.heap = nullptr;
    }
}

// Gives the slot back; the handle is closed by whoever takes it out.
void ReleaseThread(ScriptSlot& slot)
{
    EnterCriticalSection(&engine->tableLock);
    HANDLE h = slot.thread.exchange(nullptr);
    LeaveCriticalSection(&engine->tableLock);
    if (h)
        CloseHandle(h);
}

void MarkEnding(ScriptSlot& slot)
{
    EnterCriticalSection(&engine->tableLock);
    slot.ending.store(true);
    LeaveCriticalSection(&engine->tableLock);
}

void ExitRoutine(ScriptSlot& slot)
{
    MarkEnding(slot);
    StopTimer(slot);
    CloseAcceptSocket(slot.script);
    CloseState(slot);
    FreeEvents(slot);
    if (slot.logFile != INVALID_HANDLE_VALUE) {
        ScriptLog(IndexOf(slot), ">>> Thread forced exit <<<");
        CloseScriptLog(slot);
    }
    ReleaseThread(slot);
    ExitThread(0);
}

void HostExit(void*, ScriptState* script)
{
    if (!script || script->index < 0)
        return;
    ScriptSlot& slot = engine->slots[static_cast<size_t>(script->index)];
    // Only the script's own thread may end itself this way.
    if (GetCurrentThreadId() != GetThreadId(slot.thread.load()))
        return;
    slot.exitRoutine(slot);
}

void HostScriptLog(void*, ScriptState* script, const char* text)
{
    ScriptLog(script ? script->index : -1, text);
}

void EventLoop(ScriptSlot& slot, lua_State* L)
{
    ScriptState& s = slot.script;
    EventSystem& es = *engine->events;
    const int index = IndexOf(slot);
    // Producers wake the loop when they mark something (the wake-up stays set if it comes while
    // the loop is busy), so a script with nothing to do sleeps instead of waking every millisecond.
    while (!s.stop.load() && ScriptHasEvents(es, index)) {
        ReceiveGlobals(ProgramGlobals(), s.inHost);
        DispatchEvents(es, index, L, s);
        DispatchTimer(es, index, L, s, GetTickCount());
        if (s.stop.load() || !ScriptHasEvents(es, index))
            break;
        WaitForSingleObject(slot.wake, kEventIdleWaitMs);
    }
}

DWORD WINAPI ScriptThread(LPVOID parameter)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    ScriptSlot& slot = engine->slots[static_cast<size_t>(index)];
    ScriptState& s = slot.script;
    slot.heap = HeapCreate(0, 0, 0);
    lua_State* L = slot.heap ? NewScriptLuaState(s) : nullptr;
    if (!L) {
        ScriptLog(index, "not able to create Lua session!");
    } else {
        slot.state.store(L);
        SetUpScriptState(L, s, slot.param);
        OpenScriptLog(slot);
        char line[300];
        std::snprintf(line, sizeof line, "LUA: beginning \"%s\"", slot.path);
        ScriptLog(index, line);
        if (RunMainChunk(L, s))
            EventLoop(slot, L);
        MarkEnding(slot);
        CloseAcceptSocket(s);
        CloseState(slot);
        StopTimer(slot);
        FreeEvents(slot);
    }
    // The closing lines go before the slot is given back, so a new script in it cannot mix in.
    char line[300];
    std::snprintf(line, sizeof line, "LUA: ended \"%s\"", slot.path);
    ScriptLog(index, line);
    CloseScriptLog(slot);
    ReleaseThread(slot);
    return 0;
}

void ClearSlot(ScriptSlot& slot)
{
    std::memset(slot.path, 0, sizeof slot.path);
    slot.param = 0;
    slot.state.store(nullptr);
    slot.exitRoutine = nullptr;
    slot.logFile = INVALID_HANDLE_VALUE;
    slot.ending.store(false);
    std::memset(slot.goFlight, 0, sizeof slot.goFlight);
    ScriptEvents& se = engine->events->scripts[static_cast<size_t>(IndexOf(slot))];
    se.timerId = 0;
    se.timerDue.store(0);
    std::memset(se.timerFunction, 0, sizeof se.timerFunction);
    slot.heap = nullptr;
    ScriptState& s = slot.script;
    s.host = &engine->host;
    s.alloc = HeapAllocator;
    s.allocCtx = &slot;
    s.L = nullptr;
    s.stop.store(false);
    s.acceptSocket.store(0);
    s.acceptObject.store(nullptr);
    s.preloadDone = false;
    std::memset(s.path, 0, sizeof s.path);
    std::memset(s.soundPath, 0, sizeof s.soundPath);
    s.inHost.store(0);
    s.image = nullptr;
}

// Waits until the script's call into the main thread is over, pumping this thread's messages so
// that the call can finish when this is the main thread.
void WaitForHostCall(ScriptSlot& slot)
{
    const DWORD start = GetTickCount();
    while (slot.script.inHost.load() > 0 && slot.thread.load() && GetTickCount() - start < kHostCallWaitMs) {
        if (engine->setup.pump)
            engine->setup.pump(engine->setup.ctx);
        Sleep(1);
    }
}

bool WaitForEnd(ScriptSlot& slot)
{
    for (int i = 0; i < kKillPolls && slot.thread.load(); ++i)
        Sleep(kKillPollMs);
    return slot.thread.load() == nullptr;
}

// A thread that is already ending finishes by itself; pumps like WaitForHostCall, because closing
// can need the main thread when this is the main thread.
bool WaitForEnding(ScriptSlot& slot)
{
    const DWORD start = GetTickCount();
    while (slot.ending.load() && slot.thread.load() && GetTickCount() - start < kEndingWaitMs) {
        if (engine->setup.pump)
            engine->setup.pump(engine->setup.ctx);
        Sleep(1);
    }
    return slot.thread.load() == nullptr;
}

// Steps 3 to 5 of a kill: stop, wait, and as the last resort end the thread from outside.
void StopAndEnd(ScriptSlot& slot)
{
    StopTimer(slot);
    EnterCriticalSection(&engine->tableLock);
    if (slot.state.load())
        RequestStop(slot.script);
    LeaveCriticalSection(&engine->tableLock);
    SetEvent(slot.wake);
    if (WaitForEnd(slot))
        return;
    // Blocked in a C call: unblock what the engine knows of, then give it one more short while.
    CloseAcceptSocket(slot.script);
    if (WaitForEnd(slot))
        return;
    WaitForHostCall(slot);
    if (WaitForEnding(slot))
        return;
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> hold(engine->events->lock);
        EnterCriticalSection(&engine->tableLock);
        // Decided under the lock the thread marks its ending under: it is either still in its Lua
        // run, or it is ending and is left to finish.
        if (!slot.ending.load())
            h = slot.thread.exchange(nullptr);
        if (h) {
            TerminateThread(h, 1);
            WaitForSingleObject(h, 1000);
        }
        LeaveCriticalSection(&engine->tableLock);
    }
    if (!h) {
        WaitForEnding(slot);
        return;
    }
    CloseHandle(h);
    ClientLogScript(slot.path, "thread ended forcibly");
    // The state is not closed (the thread stopped anywhere inside it): its heap goes whole.
    slot.state.store(nullptr);
    slot.script.L = nullptr;
    if (slot.heap) {
        HeapDestroy(slot.heap);
        slot.heap = nullptr;
    }
}

void KillSlot(ScriptSlot& slot, bool atExit)
{
    slot.killing.store(true);
    // The script's own goodbye runs on its thread before it is asked to stop (at exit all were raised at once).
    if (!atExit && slot.state.load())
        RaiseTerminate(*engine->events, &slot.script);
    StopAndEnd(slot);
    Sleep(1);
    CloseAcceptSocket(slot.script);
    FreeEvents(slot);
    if (!atExit)
        ClientLogScript(slot.path, "killed");
    if (slot.logFile != INVALID_HANDLE_VALUE) {
        if (!atExit)
            ScriptLog(IndexOf(slot), ">>> Thread killed <<<");
        CloseScriptLog(slot);
    }
    Sleep(1);
    slot.killing.store(false);
}

bool TryDisplayLock(void*)
{
    return TryEnterCriticalSection(&engine->displayLock) != 0;
}

void DisplayUnlock(void*)
{
    LeaveCriticalSection(&engine->displayLock);
}

}  // namespace

void InitScriptEngine(const ScriptEngineSetup& setup)
{
    if (engine)
        return;
    engine = new ScriptEngine();
    InitializeCriticalSection(&engine->tableLock);
    engine->events = &ProgramEvents();
    InitializeCriticalSection(&engine->displayLock);
    engine->setup = setup;
    engine->host = setup.host;
    engine->host.scriptLog = HostScriptLog;
    engine->host.exitScript = HostExit;
    engine->host.tryDisplayLock = TryDisplayLock;
    engine->host.displayUnlock = DisplayUnlock;
    engine->host.events = engine->events;
    EventSources& src = engine->events->sources;
    src.ctx = engine->host.ctx;
    src.readState = engine->host.readState;
    src.readLocal = setup.readLocal;
    src.nowMs = [](void*) { return static_cast<uint32_t>(GetTickCount()); };
    src.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    src.startTimer = [](void*, uint32_t id, uint32_t ms) { PostTimer(id, ms); };
    src.stopTimer = [](void*, uint32_t id) { PostTimer(id, 0); };
    src.wake = [](void*, int script) {
        if (script >= 0 && script < kScriptSlots)
            SetEvent(engine->slots[static_cast<size_t>(script)].wake);
    };
    CreateTimerWindow();
    for (ScriptSlot& slot : engine->slots) {
        slot.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        slot.thread.store(nullptr);
        slot.killing.store(false);
        ClearSlot(slot);
    }
    engine->ready = true;
}

bool StartScript(const char* path, int32_t param)
{
    if (!engine || !path)
        return false;
    KillScripts(path);
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ClientLogScript(path, "not found");
        return false;
    }
    EnterCriticalSection(&engine->tableLock);
    int index = -1;
    for (int i = 0; i < kScriptSlots; ++i) {
        if (!engine->slots[static_cast<size_t>(i)].thread.load() && !engine->slots[static_cast<size_t>(i)].killing.load()) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        LeaveCriticalSection(&engine->tableLock);
        return false;
    }
    ScriptSlot& slot = engine->slots[static_cast<size_t>(index)];
    ClearSlot(slot);
    slot.param = param;
    std::snprintf(slot.path, sizeof slot.path, "%s", path);
    std::snprintf(slot.script.path, sizeof slot.script.path, "%s", path);
    slot.script.index = index;
    slot.exitRoutine = ExitRoutine;
    // Suspended, so that the handle is in the slot before the thread can look for it.
    HANDLE h = CreateThread(nullptr, 0, ScriptThread, reinterpret_cast<LPVOID>(static_cast<intptr_t>(index)),
                            CREATE_SUSPENDED, nullptr);
    slot.thread.store(h);
    LeaveCriticalSection(&engine->tableLock);
    if (!h)
        return false;
    ResumeThread(h);
    return true;
}

void KillScripts(const char* path)
{
    if (!engine)
        return;
    for (ScriptSlot& slot : engine->slots) {
        if (!slot.thread.load())
            continue;
        if (path && !SamePathNoCase(slot.path, path))
            continue;
        // A script restarting itself is ended by its own stop flag, not from outside.
        if (GetThreadId(slot.thread.load()) == GetCurrentThreadId()) {
            RequestStop(slot.script);
            continue;
        }
        KillSlot(slot, false);
    }
}

void KillAllScripts()
{
    if (!engine)
        return;
    RaiseTerminate(*engine->events, nullptr);
    for (ScriptSlot& slot : engine->slots)
        if (slot.thread.load())
            KillSlot(slot, true);
}

int ScriptIndexOf(lua_State* L)
{
    if (!engine || !L)
        return -1;
    ScriptState* s = ScriptStateOf(L);
    if (s && s->index >= 0 && engine->slots[static_cast<size_t>(s->index)].thread.load())
        return s->index;
    return -1;
}

void ScriptLog(int index, const char* text)
{
    if (!engine)
        return;
    HANDLE file = index >= 0 && index < kScriptSlots ? engine->slots[static_cast<size_t>(index)].logFile
                                                     : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        ClientLog(text);
        OutputDebugStringA(text);
        return;
    }
    char line[1100];
    const uint32_t ms = GetTickCount() - engine->setup.startTime;
    std::snprintf(line, sizeof line, "%9lu %s\r\n", static_cast<unsigned long>(ms), text);
    WriteRaw(file, line);
    OutputDebugStringA(line);
}

int RunningScripts()
{
    int n = 0;
    if (engine)
        for (const ScriptSlot& slot : engine->slots)
            n += slot.thread.load() != nullptr;
    return n;
}

}  // namespace kovenet::lua
