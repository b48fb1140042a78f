// Key sends inside Kovelon (the main window's entry points into key delivery and the program slots it starts and closes).
#pragma once

#include <windows.h>

namespace kovenet::client {

struct KovelonApp;

// Message 0x403: consume the server's key-send ring.
void ProcessKeySendsMessage(KovelonApp& app);
// Timer: whether the ring holds entries not yet consumed and no pass runs (then 0x403 is posted).
bool KeySendCheckWanted(KovelonApp& app);
// A local Actions menu item: performs the key send of table row `row`.
void PerformActionsItem(KovelonApp& app, int row);
// EFISkbfocus: the client window gained (true) or lost the keyboard focus.
void EfisFocusChanged(KovelonApp& app, bool gained);

}  // namespace kovenet::client
