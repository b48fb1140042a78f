// ext library (starting, finding, arranging and closing other programs; keys and messages to them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace kovenet::lua {

// The flag argument of run, runif, shell and state.
enum : uint32_t {
    kExtHide = 1, kExtMin = 2, kExtMax = 4, kExtHigh = 8, kExtLow = 16, kExtClose = 32, kExtKill = 64,
    kExtFocus = 128, kExtOpen = 256, kExtEdit = 512, kExtExplore = 1024, kExtPrint = 2048, kExtFind = 4096,
    kExtProps = 8192,
};

// The shift argument of sendkeys and postkeys.
enum : uint32_t {
    kKeyShift = 1, kKeyCtrl = 2, kKeyTab = 4, kKeyAlt = 16, kKeyWin = 32, kKeyApps = 64,
};

// Result codes of run, runif and shell besides 0 and the system's own error numbers.
constexpr int32_t kExtAlreadyRunning = -1;
constexpr int32_t kExtNoRoom = -2;
constexpr int32_t kExtNoPath = -3;

enum class ExtStart { Run, RunIf, Shell };

// One keyboard message to post: message, virtual key, second parameter; pauseBefore marks the
// key's own up message, which waits 2 ms after its down.
struct ExtPostedKey {
    uint32_t message;
    uint32_t vk;
    uint32_t lParam;
    bool pauseBefore;
};

// One synthesised key event (flags as the system's keyboard input flags: 1 extended, 2 key up).
struct ExtInput {
    uint16_t vk;
    uint16_t scan;
    uint32_t flags;
};

constexpr uint32_t kInputExtended = 1;
constexpr uint32_t kInputKeyUp = 2;

struct ExtRect {
    int32_t left, top, right, bottom;
};

// What the library needs from the platform. A handle is the number a script holds; the platform
// keeps the list it stands for and checks every handle against it. Windows are opaque numbers.
struct ExtOps {
    void* ctx = nullptr;
    bool (*isHandle)(void* ctx, uint32_t handle) = nullptr;
    // Starts (or for RunIf, maybe not) the program; returns 0 or an error code, the handle in *handle.
    int32_t (*start)(void* ctx, ExtStart kind, const char* path, const char* params, uint32_t flags,
                     uint32_t* handle) = nullptr;
    // handle != 0: the entry's program; otherwise a program with that executable name.
    bool (*isRunning)(void* ctx, uint32_t handle, const char* name) = nullptr;
    uint32_t (*getHandle)(void* ctx, const char* name) = nullptr;  // 0: not found
    void (*close)(void* ctx, uint32_t handle, uint32_t ms) = nullptr;
    void (*kill)(void* ctx, uint32_t handle) = nullptr;
    // The program's window (handle != 0) or the window for a name; 0 when none.
    uintptr_t (*findWindow)(void* ctx, uint32_t handle, const char* name) = nullptr;
    bool (*windowAlive)(void* ctx, uintptr_t window) = nullptr;
    bool (*monitor)(void* ctx, int index, ExtRect* rect) = nullptr;  // false beyond the table
    // Moves and/or sizes without activating or changing the order.
    bool (*place)(void* ctx, uintptr_t window, bool move, bool size, int32_t x, int32_t y, int32_t width,
                  int32_t height) = nullptr;
    void (*show)(void* ctx, uintptr_t window, uint32_t flags) = nullptr;  // flags already checked
    void (*focus)(void* ctx, uintptr_t window) = nullptr;  // 0: the client's own main window
    bool (*postMessage)(void* ctx, uintptr_t window, uint32_t message, uint32_t first, uint32_t second) = nullptr;
    // The keyboard layout: false when the character has no key.
    bool (*charKey)(void* ctx, unsigned char c, uint8_t* vk, bool* shift) = nullptr;
    uint8_t (*scanOf)(void* ctx, uint8_t vk) = nullptr;
    uint32_t (*sendInput)(void* ctx, const ExtInput* inputs, uint32_t count) = nullptr;  // entries accepted
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;  // the client log
    bool (*keyLogging)(void* ctx) = nullptr;             // Log=LUAKEYS
};

// The messages posted for one key with its shifts (scan codes from scanOf).
std::vector<ExtPostedKey> PostedKeySequence(uint8_t vk, uint32_t shifts, uint8_t (*scanOf)(void*, uint8_t),
                                            void* ctx);

// The input batch for one key with its shifts.
std::vector<ExtInput> InputBatch(uint8_t vk, uint32_t shifts, uint8_t (*scanOf)(void*, uint8_t), void* ctx);

// "PostMessage(: Wnd=...)" for one posted key message.
std::string PostedKeyLogLine(uintptr_t window, const ExtPostedKey& key);

// "SendInput for %d entries:" and one line per entry.
std::vector<std::string> InputLogLines(const std::vector<ExtInput>& batch);

// Whether a running program's executable file name matches the given name: the given name's file
// part up to its first dot, compared without case, begins the executable's name.
bool ExeNameMatches(const char* exeName, const char* given);

// The shell verb for the flags ("open" by default).
const char* ShellVerb(uint32_t flags);

// The full path for a program: without a colon it is taken relative to the program folder.
std::string ExtProgramPath(const char* path, const char* programFolder);

// The folder of a path (up to, not including, its last separator), or "".
std::string ExtProgramFolder(const std::string& path);

// The show state of the flags for a started program (SW_ values).
int ExtShowCommand(uint32_t flags);

// Whether state accepts the flags.
bool ExtStateFlagsValid(uint32_t flags);

// A position or size as a percentage of the monitor, added to its edge for positions.
int32_t ExtPercent(int32_t origin, int32_t extent, double percent);

// Registers the global table `ext`.
void OpenExtLibrary(lua_State* L);

}  // namespace kovenet::lua
