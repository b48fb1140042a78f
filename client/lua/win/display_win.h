// The display library's windows on Windows (the "Lua Value Display" dialogs, made by the main thread).
#pragma once

#include <windows.h>

#include "client/lua/display_lib.h"

namespace kovenet::lua {

// Once, on the main thread; mainWindow takes the creation message (0x50F).
void InitValueDisplays(HWND mainWindow);

// The platform table for the display library; null before InitValueDisplays.
const DisplayOps* DisplayWinOps();

// The main window's handler of the creation message: the new dialog's handle, or 0.
LRESULT ValueDisplayMessage(WPARAM wParam, LPARAM lParam);

// The display dialogs open now (tests).
int OpenValueDisplays();

}  // namespace kovenet::lua
