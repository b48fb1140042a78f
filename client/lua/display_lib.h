// display library (the "Lua Value Display" windows: sixteen one-line fields a script fills).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

namespace kovenet::lua {

constexpr int kDisplayFields = 16;
constexpr int kDisplayFirstControl = 201;
constexpr uint32_t kDisplayTextOffset = 0x3380;  // the simulator's message text
constexpr size_t kDisplayTextSize = 128;

// What the library needs from the platform. Windows are numbers the platform checks against the
// display windows it made; anything else makes the calls do nothing.
struct DisplayOps {
    void* ctx = nullptr;
    // Made by the main thread; 0 on failure. lines is already 1..16.
    uintptr_t (*create)(void* ctx, const char* title, int32_t lines, int32_t x, int32_t y) = nullptr;
    void (*topmost)(void* ctx, uintptr_t window) = nullptr;
    // WM_COMMAND to the window: field 1..16 with its text, or -1 to close it.
    void (*command)(void* ctx, uintptr_t window, int32_t field, const char* text) = nullptr;
};

// The field text for code 1 (waypoint) or 2 (runway) from the message text (size bytes, need not
// end in a zero); "" when no segment fits, "<unknown>" for other codes.
std::string DisplayCodeText(const uint8_t* text, size_t size, int code);

// The window height for a number of lines, given the height of all sixteen.
int32_t DisplayHeight(int32_t fullHeight, int32_t lines);

// Registers the global table `display`.
void OpenDisplayLibrary(lua_State* L);

}  // namespace kovenet::lua
