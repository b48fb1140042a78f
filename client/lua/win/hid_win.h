// The HID layer's system calls on Windows (device interface enumeration, hid.dll reports and parsing).
#pragma once

#include "client/lua/hid_lib.h"

namespace kovenet::lua {

// The program's HID operations; log gets the HID log lines when logging is on. With logging
// on, every present device is described once here.
const HidOps* InitHidDevices(void (*log)(const char* text), bool logging);
// The same operations without a log (tests).
HidOps HidWinOps();

}  // namespace kovenet::lua
