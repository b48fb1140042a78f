// Scripts' text windows on the main thread (the "LuaExtWindow" class, its painting, saved positions).
#pragma once

#include <windows.h>

#include <cstdint>

#include "client/lua/wnd_lib.h"

namespace kovenet::lua {

// The main window's private message that opens a window: wParam the title, lParam the WndPlace.
constexpr UINT kWndOpenMessage = 0x510;

// Sets the windows' side up (once, on the main thread): the main window that owns the windows and
// handles kWndOpenMessage, and the INI file their positions are saved in. Returns ScriptHost::wnd.
const WndBackend* InitWndWindows(HWND mainWindow, const char* iniPath);

// The main window's handler of kWndOpenMessage; the window handle, or 0.
LRESULT WndOpenMessage(HWND mainWindow, WPARAM wParam, LPARAM lParam);

// Main thread only (for tests): the line table and background of one of the windows, or null/0.
const WndLines* WndLinesOf(HWND hwnd);
uint32_t WndBackColourOf(HWND hwnd);

}  // namespace kovenet::lua
