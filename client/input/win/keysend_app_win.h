// Key sends inside Kovelon (the main window's entry points into key delivery and the program slots it starts and closes).
#pragma once

#include <windows.h>

#include "client/input/keysend.h"

namespace kovenet::client {

struct KovelonApp;
namespace input {
struct KeyDelivery;
}

// Message 0x403: consume the server's key-send ring.
void ProcessKeySendsMessage(KovelonApp& app);
// Timer: whether the ring holds entries not yet consumed and no pass runs (then 0x403 is posted).
bool KeySendCheckWanted(KovelonApp& app);
// A local Actions menu item: performs the key send of table row `row`.
void PerformActionsItem(KovelonApp& app, int row);
// EFISkbfocus: the client window gained (true) or lost the keyboard focus.
void EfisFocusChanged(KovelonApp& app, bool gained);
// The running Kovelon's key delivery (action keys install the journal playback and queue in it).
input::KeyDelivery& AppKeyDelivery();
// PerformKeySend with a table of the caller's own (the TSR checklist's one entry), log switches fresh.
void PerformKeySendWith(KovelonApp& app, input::KeySendTable& table, int row, bool focused);

}  // namespace kovenet::client
