// The HID layer's system calls on Windows (device interface enumeration, hid.dll reports and parsing).
#pragma once

#include <windows.h>

#include "client/lua/hid_lib.h"

namespace kovenet::lua {

// The program's HID operations; log gets the HID log lines when logging is on. With logging
// on, every present device is described once here.
const HidOps* InitHidDevices(void (*log)(const char* text), bool logging);
// The same operations without a log (tests).
HidOps HidWinOps();

// Registers window for arrivals and removals of HID device interfaces; null when refused.
void* RegisterHidNotifications(HWND window);
void UnregisterHidNotifications(void* registration);
// WM_DEVICECHANGE of that window: logs HID arrivals and removals with the program's operations.
// Any program can send the message with any lParam, so the broadcast is read without trusting it.
void HidDeviceChange(WPARAM wParam, LPARAM lParam);

}  // namespace kovenet::lua
