// Per-script state (the fields every Lua state of a script carries, and the host seams the libraries call).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <lua.hpp>

namespace kovenet::sound {
struct SoundPlayer;
}

namespace kovenet::lua {

struct ScriptState;
struct SharedGlobals;
struct EventSystem;
struct ExtOps;
struct DisplayOps;
struct WndBackend;
struct DeviceLayer;
struct HidOps;
struct InterceptTable;

// What the libraries need from the program. The Windows layer fills it once; tests give fakes.
// Every pointer may be null, meaning "absent".
struct ScriptHost {
    void* ctx = nullptr;
    // The client's own in-process entry points (MyReadStateData, MyWriteStateData).
    int (*readState)(void* ctx, uint32_t offset, uint32_t size, void* destination) = nullptr;
    int (*writeState)(void* ctx, uint32_t offset, uint32_t size, const void* source) = nullptr;
    // A list of request records handed to the main window as one in-process request; true when
    // it was processed (the values are then in place).
    bool (*localRequest)(void* ctx, uint8_t* area, size_t size, uint32_t timeoutMs) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    uint32_t (*tickMs)(void* ctx) = nullptr;     // the system's millisecond tick count
    uint32_t (*elapsedMs)(void* ctx) = nullptr;  // milliseconds since the client started
    void (*scriptLog)(void* ctx, ScriptState* script, const char* text) = nullptr;
    void (*debugOutput)(void* ctx, const char* text) = nullptr;
    // StartScript; path is already made full.
    bool (*startScript)(void* ctx, const char* path, int32_t param) = nullptr;
    // Ends the calling script's thread; does not return where a thread can be ended.
    void (*exitScript)(void* ctx, ScriptState* script) = nullptr;
    // ButtonScreen commands: WM_COMMAND to the main window, or false when the screen is off.
    bool (*buttonCommand)(void* ctx, uint32_t first, uint32_t second) = nullptr;
    // The display request lock (two writes that must not interleave with another script's).
    bool (*tryDisplayLock)(void* ctx) = nullptr;
    void (*displayUnlock)(void* ctx) = nullptr;
    const char* programFolder = "";  // with a trailing backslash
    // The named values behind ipc.set and ipc.get, shared by every script of the program.
    SharedGlobals* globals = nullptr;
    // Every script's event traps and timers (the event library registers into it).
    EventSystem* events = nullptr;
    // The program's sound player (the sound library plays nothing without it).
    sound::SoundPlayer* sound = nullptr;
    // The ext library's programs and the display library's windows (null: the library does nothing).
    const ExtOps* ext = nullptr;
    const DisplayOps* display = nullptr;
    // The wnd library's windows, on the main thread (null: no window opens).
    const WndBackend* wnd = nullptr;
    // The open serial and HID devices behind the com library (null: nothing opens).
    DeviceLayer* devices = nullptr;
    // The HID devices of the system (null: none is found).
    const HidOps* hid = nullptr;
    // The device intercepts lent to the outside intercept component (null: none opens).
    InterceptTable* intercepts = nullptr;
};

// Lives as long as the script's slot; reached from any state or coroutine of the script through
// the allocator's user data, which the script's allocator owns.
struct ScriptState {
    const ScriptHost* host = nullptr;
    int index = -1;  // slot index; -1 for a state that belongs to no slot
    lua_Alloc alloc = nullptr;
    void* allocCtx = nullptr;
    lua_State* L = nullptr;
    std::atomic<bool> stop{false};  // never cleared once set
    // The listening socket while the script waits in accept; 0 otherwise.
    std::atomic<uintptr_t> acceptSocket{0};
    // The LuaSocket object waiting in accept: a kill marks its socket closed before closing it,
    // so that the script's own close later cannot close a socket number reused by then.
    std::atomic<void*> acceptObject{nullptr};
    bool preloadDone = false;
    char path[260] = {};
    char soundPath[260] = {};
    // Host calls in progress: a thread is never ended from outside while it is inside one, since
    // the main thread may be working in memory the call owns.
    std::atomic<int> inHost{0};
    uint8_t* image = nullptr;  // the 64 KB write staging image, owned by the state
};

ScriptState* ScriptStateOf(lua_State* L);

// Counts a call into the host while it lasts, so that a kill waits for it instead of ending the
// thread inside it (the call may hold a lock or work in memory the main thread owns).
struct HostCall {
    explicit HostCall(ScriptState* s) : script(s)
    {
        if (script)
            script->inHost.fetch_add(1);
    }
    explicit HostCall(lua_State* L) : HostCall(ScriptStateOf(L)) {}
    ~HostCall()
    {
        if (script)
            script->inHost.fetch_sub(1);
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    ScriptState* script;
};

// Creates the state through the script's allocator (state.alloc with allocCtx = &state) and
// installs the stop check; null when it cannot be created.
lua_State* NewScriptLuaState(ScriptState& state);

// Sets the stop flag and makes the very next instruction of the state check it (safe from
// another thread: the interpreter's hook is the one thing meant to be set asynchronously).
void RequestStop(ScriptState& state);

// Unwinds a stopped script from a library function (no error message results).
int UnwindStopped(lua_State* L);
// ipc.exit and os.exit: ends the calling script through its exit routine.
int ExitScript(lua_State* L);

// Raised by the stop check: unwinds whatever runs without an error message.
bool IsStopUnwind(lua_State* L, int index);

// The folder of the running script (up to and including its last backslash), or "".
size_t ScriptFolderLength(const char* path);

}  // namespace kovenet::lua
