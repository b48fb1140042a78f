// GoFlight library in the client (loading GFDEV.DLL, its callbacks on the library's thread, unloading).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace kovenet::goflight {

// What loading needs from the program; every pointer may be null.
struct GfWinSetup {
    HWND window = nullptr;  // receives WM_USER+5 (wParam the word, lParam the joystick number)
    int32_t luaGfdOptions = -1;
    bool pollTq6 = true;
    void* ctx = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;
    bool (*basicLog)(void* ctx) = nullptr;   // trace lines are collected while it says so
    uint32_t (*logMs)(void* ctx) = nullptr;  // milliseconds since the log's time base
};

// Loads the library beside the program (or where GFConfig.exe's App Paths entry says), registers
// the callbacks and binds the groups LuaGFDoptions allows. False, silently, when there is none or
// it does not initialise. Does nothing when already loaded.
bool LoadGoFlight(const GfWinSetup& setup);
// Blanks every unit, then lets the library go. Safe to call twice.
void UnloadGoFlight();
bool GoFlightLoaded();
// The full path of the library in use ("" when none).
std::string GoFlightPath();

// "Using \"%s\", version %d.%d.%d.%d" for a loaded module (version 0.0.0.0 without a resource).
std::string GfVersionLine(HMODULE module);

}  // namespace kovenet::goflight
