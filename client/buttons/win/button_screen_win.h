// The ButtonScreen: Kovelon's main window as a panel of on-screen virtual buttons.
#pragma once

#include <windows.h>

namespace kovenet::client {

struct KovelonApp;

// Builds the layout at main window creation when [User] ButtonScreen=Yes.
void StartButtonScreen(KovelonApp& app);
// Size, paint, mouse and WM_COMMAND messages while the screen is on; true when handled.
bool ButtonScreenMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

}  // namespace kovenet::client
