// The ext library's programs on Windows (the ExtProgram list, processes, windows, keys).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "client/lua/ext_lib.h"

namespace kovenet::lua {

struct ExtWinSetup {
    void* ctx = nullptr;
    void (*clientLog)(void* ctx, const char* line) = nullptr;
    bool (*keyLogging)(void* ctx) = nullptr;  // Log=LUAKEYS
    std::string programFolder;                // with a trailing backslash
    // The client's own main window (null: the window of class FS98MAIN), where the focus returns.
    HWND mainWindow = nullptr;
};

// Once, on the main thread (the close timers run there).
void InitExtPrograms(const ExtWinSetup& setup);

// The platform table for the ext library; null before InitExtPrograms.
const ExtOps* ExtWinOps();

// At program exit: EXT_KILL programs still running are ended, EXT_CLOSE ones asked to close,
// and the list is emptied.
void EndExtPrograms();

// Tests put a recorder in place of SendInput (null: the real one).
using ExtSendInputFn = UINT(WINAPI*)(UINT count, INPUT* inputs, int size);
void SetExtSendInput(ExtSendInputFn fn);

}  // namespace kovenet::lua
