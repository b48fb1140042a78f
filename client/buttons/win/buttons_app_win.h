// Buttons in Kovelon: the scanning thread, the change and virtual-button blocks, ButtonKeys, and the
// main window's messages for them and for the ButtonScreen.
#pragma once

#include <windows.h>

namespace kovenet::client {

struct KovelonApp;

// Hidden test command (unattended only, see client/app/README.md): from now on the joysticks are
// scripted; joystick (wParam & 15) is present with POV (wParam >> 16, 0xFFFF centred) and the
// button word lParam. wParam bit 8 takes the joystick away again.
constexpr UINT kMsgTestJoystick = WM_APP + 0x7F4;

// At main window creation: ButtonKeys hot keys and the ButtonScreen layout.
void StartButtons(KovelonApp& app);
// With every base-data request: starts the scanning thread once (ButtonScanInterval not 0).
void StartButtonScanning(KovelonApp& app);
// Safe to call twice.
void StopButtonScanning(KovelonApp& app);
// True when a ButtonKey was registered: the base-data request then reads the virtual buttons.
bool ButtonKeysInUse();

// The main window's messages of this layer; true when handled (the result in *result).
bool ButtonsWindowMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

}  // namespace kovenet::client
