// The device layer's serial ports on Windows.
#pragma once

#include "client/lua/com_lib.h"

namespace kovenet::lua {

// Fills the program's device layer (ops, events) and the event system's COM seams; log gets
// problems that do not stop a port from working (settings a driver refused).
void InitComDevices(void (*log)(const char* text));
DevicePortOps ComWinOps();

}  // namespace kovenet::lua
