// Event traps (every script's registrations, the per-kind lists, the producers that mark traps
// pending, and the dispatcher that calls them on the owning script's thread).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <lua.hpp>

#include "client/lua/text_menu.h"

namespace kovenet::lua {

struct ScriptState;

enum EventKind : uint8_t {
    kEventOffset = 2,
    kEventIntercept = 4,
    kEventGfd = 5,
    kEventCom = 8,
    kEventSim = 9,
    kEventDevInt = 10,
    kEventTerminate = 12,
    kEventTextMenu = 13,
};
constexpr int kEventKinds = 14;
constexpr int kEventScripts = 256;
// The value buffer's pattern for a value never read (BA AD F0 0D repeated).
constexpr uint32_t kNeverRead = 0x0DF0ADBA;
constexpr uint32_t kTimerIdBase = 0x12345600;
// Offsets watched from the server are read from it at most this often, for all traps together.
constexpr uint32_t kServerReadSpacingMs = 250;

// Value types, indexed as the pairs of "FLDBSTDDUBSBUWSWUDSD".
enum EventValueType : int16_t { kVtFL, kVtDB, kVtST, kVtDD, kVtUB, kVtSB, kVtUW, kVtSW, kVtUD, kVtSD };
// The type of a type argument's first two letters (exact capitals), or -1.
int EventValueTypeOf(const char* text, size_t length);
// Bytes of a value type; 0 for ST.
uint32_t EventValueSize(int type);

struct EventTrap {
    EventTrap* nextInScript = nullptr;
    EventTrap* nextOfKind = nullptr;
    EventTrap* prevOfKind = nullptr;
    char function[64] = {};
    uint8_t kind = 0;
    uint8_t pending = 0;
    bool busy = false;
    bool needsServer = false;  // offset traps: the watched bytes are not held locally yet
    int16_t valueType = 0;  // GoFlight traps: the unit filter (-1 any)
    uint16_t offset = 0;
    uint32_t size = 0;  // bytes watched; 0 = zero-terminated string
    uint8_t value[256];
    uint32_t mask = 0xFFFFFFFFu;
    uint32_t params[3] = {};
    uint32_t storedLength = 0;  // device intercepts: the bytes of value delivered
    // Device intercepts: the piece of data stored, the last piece the script's function was called
    // with, and whether the component still waits for an answer to it (and has been given one).
    uint64_t piece = 0;
    uint64_t calledPiece = 0;
    bool answerOpen = false;
    bool answered = false;
    uint32_t minSize = 0;       // COM input: bytes that must be waiting (an int32; negative: terminated only)
    int script = -1;
    ScriptState* state = nullptr;  // terminate traps
};

// What the event system needs from the program; each may be null.
struct EventSources {
    void* ctx = nullptr;
    // MyReadStateData: asks the server when the range is not held locally.
    int (*readState)(void* ctx, uint32_t offset, uint32_t size, void* destination) = nullptr;
    // Copies from the local offset store; true when every byte of the range is known there.
    bool (*readLocal)(void* ctx, uint32_t offset, uint32_t size, void* destination) = nullptr;
    uint32_t (*nowMs)(void* ctx) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    // The script's interval timer, kept on the main window (the calls may come from any thread).
    void (*startTimer)(void* ctx, uint32_t id, uint32_t intervalMs) = nullptr;
    void (*stopTimer)(void* ctx, uint32_t id) = nullptr;
    // Whether a handle is an open COM or HID handle, or an open device intercept.
    bool (*comHandleOpen)(void* ctx, uint32_t handle) = nullptr;
    bool (*devIntOpen)(void* ctx, uint32_t handle) = nullptr;
    // The COM input of a trap: reads what the port holds now (the COM layer's own rules); the bytes read.
    uint32_t (*comRead)(void* ctx, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator,
                        uint8_t* destination) = nullptr;
    // Whether comRead with these rules would give bytes now, taking none (absent: never asked).
    bool (*comReady)(void* ctx, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator) = nullptr;
    // Text logging (Log=TEXTMENU) and the client log it writes to.
    bool (*textLogging)(void* ctx) = nullptr;
    void (*clientLog)(void* ctx, const char* line) = nullptr;
    // A textmenu trap was freed: the server is told at once that this client may want no texts.
    void (*textMenuFreed)(void* ctx) = nullptr;
    // Something is owed to the script (a trap pending, its timer due): its event loop wakes up.
    void (*wake)(void* ctx, int script) = nullptr;
    // event.devint was used: the device-intercept component gets the callback (once per component).
    void (*devIntRegistered)(void* ctx) = nullptr;
};

struct ScriptEvents {
    EventTrap* head = nullptr;
    char timerFunction[64] = {};
    uint32_t timerId = 0;
    std::atomic<uint32_t> timerDue{0};
};

// One per program; every script's traps and the one lock that guards them.
struct EventSystem {
    std::mutex lock;
    EventSources sources;
    std::array<ScriptEvents, kEventScripts> scripts;
    std::array<EventTrap*, kEventKinds> kindHead{};
    std::array<std::atomic<bool>, kEventKinds> registered{};
    // Read by the poller and by registrations, outside the lock.
    std::atomic<uint32_t> lastServerRead{0};
    std::atomic<bool> serverReadDone{false};
    // The one text record the textmenu traps are called with (guarded by the lock).
    std::array<uint8_t, kTextRecordMax> textRecord{};
    uint32_t textRecordLength = 0;
    // Textmenu traps alive; while any is, the server is asked for texts and menus.
    std::atomic<int> textMenuTraps{0};
    // A textmenu registration with the text-file bit: monitoring wanted, and a restart of it.
    std::atomic<bool> textFileRequested{false};
    std::atomic<bool> textFileRestart{false};
    // The last piece of intercepted device data numbered (guarded by the lock).
    uint64_t lastPiece = 0;
};

EventSystem& ProgramEvents();

// Registration (the calling script is `script`). New traps go to the end of both lists.
// An offset trap is read at once and called once with the value it found.
EventTrap* AddOffsetTrap(EventSystem& es, int script, const char* function, uint16_t offset, int type, uint32_t size,
                         uint32_t mask);
// The kind's fields are all set before the trap is linked, so no producer sees it half made.
struct TrapFields {
    int16_t unit = 0;  // the value type for intercepts
    uint16_t offset = 0;
    uint32_t size = 0;
    uint32_t minSize = 0;
    ScriptState* state = nullptr;
};
EventTrap* AddTrap(EventSystem& es, int script, uint8_t kind, const char* function, const uint32_t params[3],
                   const TrapFields& fields = TrapFields());
// Clears the timer's name when it matches, then frees the first trap of that name.
void CancelEvent(EventSystem& es, int script, const char* function);
void FreeScriptEvents(EventSystem& es, int script);
// Whether the script's event loop has something to wait for.
bool ScriptHasEvents(EventSystem& es, int script);
bool KindRegistered(const EventSystem& es, uint8_t kind);

// The one interval timer of a script.
void SetScriptTimer(EventSystem& es, int script, uint32_t intervalMs, const char* function);
void StopScriptTimer(EventSystem& es, int script);
// The timer callback (main thread): false when the timer is to be stopped.
bool ScriptTimerTick(EventSystem& es, uint32_t timerId);

// Producers: mark and store, never call Lua, never wait for the server (ranges not held locally
// are asked for by the owning script's dispatcher).
void PollOffsetTraps(EventSystem& es);
// Whether an intercept trap claims an application's write (the server then never sees it).
bool InterceptClaims(EventSystem& es, uint32_t offset, uint32_t size);
bool InterceptWrite(EventSystem& es, uint16_t offset, uint32_t size, const uint8_t* data);
void RaiseGfdInput(EventSystem& es, uint32_t model, int32_t unit);
void RaiseComInput(EventSystem& es, uint32_t handle, uint32_t available);
bool RaiseSimEvent(EventSystem& es, uint32_t value);
// Stores a copy of the data (the component's buffer lives only for its call) in every trap of the
// handle; *piece gets the number the copies carry (0 when no trap took it).
bool DeviceInterceptCallback(EventSystem& es, uint32_t result, uint32_t handle, const uint8_t* data, uint32_t length,
                             uint64_t* piece = nullptr);
// Copies the record (header and text, at most 4112 bytes) for the traps whose mask has kindBit.
bool RaiseTextMenu(EventSystem& es, uint32_t kindBit, const uint8_t* record, uint32_t length);
// With a state: its first terminate trap; without: every terminate trap. Returns the traps marked
// (after waiting 4 ms plus 1 ms per trap when any was).
int RaiseTerminate(EventSystem& es, const ScriptState* state);

// Calls the script's pending traps, earliest registration first; returns the calls made.
int DispatchEvents(EventSystem& es, int script, lua_State* L, ScriptState& state);
// Calls the timer function when its tick is due.
void DispatchTimer(EventSystem& es, int script, lua_State* L, ScriptState& state, uint32_t tickMs);

// ReadWatched: from the local store, or (when allowed) from the server when not all known and none
// asked lately. True when the bytes are the simulator's (held locally, or just read).
bool ReadWatched(EventSystem& es, uint16_t offset, uint32_t count, uint8_t* destination, bool mayAskServer);

}  // namespace kovenet::lua
